// The engine factory: builds the one engine of a workbook run, the engine named at `/read/engine` when
// that name is known, otherwise the engine the file's extension calls for. It logs its reasoning into
// the caller's report section and never fails. Engines are built through the maker table
// (builtin_engine_makers); a kind whose engine is not part of the build gets an engine that refuses
// every operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engines/engine.h"
#include "logging/report.h"
#include "settings/job_options.h"

namespace gw {

// Engine names (the values `/read/engine` carries and `Engine::name` answers) and display names.
// (kWorkbookEngineName, kDataFileEngineName and kStreamingEngineName live with the job options.)
inline constexpr std::string_view kCsvEngineName = "csv";
inline constexpr std::string_view kVtEngineName = "vt";
inline constexpr std::string_view kWorkbookEngineDisplay = "Calamine";
inline constexpr std::string_view kDataFileEngineDisplay = "Polars";
inline constexpr std::string_view kStreamingEngineDisplay = "ExcelStream";

enum class EngineKind : uint8_t { Workbook, DataFile, Csv, Vt, Streaming };

// Builds an engine from the run's job options (which may be null). Never fails.
using EngineMaker = std::function<std::unique_ptr<Engine>(const JobOptionsPtr& options)>;

// One maker per engine kind; an empty maker yields the refusing placeholder engine.
struct EngineMakers {
  EngineMaker workbook;
  EngineMaker data_file;
  EngineMaker csv;
  EngineMaker vt;
  EngineMaker streaming;

  const EngineMaker& for_kind(EngineKind kind) const;
};

// The engines of this build (the table in engine_factory.cpp).
const EngineMakers& builtin_engine_makers();

// Builds an engine of `kind` with `makers`, or the placeholder engine when the maker is empty.
std::unique_ptr<Engine> make_engine(EngineKind kind, const JobOptionsPtr& options,
                                    const EngineMakers& makers = builtin_engine_makers());

// An engine that refuses every operation with "Engine '<name>' is not available in this build".
std::unique_ptr<Engine> make_unavailable_engine(std::string_view name);


// What the factory knows about the input file.
struct FileMetrics {
  std::string extension;  // after the last dot of the file name, lower-cased; "" for none or ".name"
  uint64_t size_mb = 0;   // whole MiB
  uint64_t sheets = 0;
  bool non_ascii_path = false;
  bool known_extension = false;

  static FileMetrics from_path_and_size(std::string_view path, uint64_t size_bytes);
  // Reads the file's size from the file system (0 when that fails).
  static FileMetrics from_path(std::string_view path);
};

// The factory's choice: by `/read/engine` when given and known, else by extension.
std::unique_ptr<Engine> create_engine(const EngineOptions& settings, const SharedBytes& data, std::string_view path,
                                      const JobOptionsPtr& options, const ReportHandle& report,
                                      const EngineMakers& makers = builtin_engine_makers());
std::unique_ptr<Engine> create_engine_auto(const FileMetrics& metrics, const JobOptionsPtr& options,
                                           const ReportHandle& report,
                                           const EngineMakers& makers = builtin_engine_makers());
// Reads the whole file itself, then create_engine; an unreadable file gives the workbook engine.
std::unique_ptr<Engine> create_engine_for_path(const EngineOptions& settings, std::string_view path,
                                               const JobOptionsPtr& options, const ReportHandle& report,
                                               const EngineMakers& makers = builtin_engine_makers());

// True when `text` equals one of the engine's supported_formats entries byte for byte.
bool engine_supports_extension(const Engine& engine, std::string_view text);

}  // namespace gw
