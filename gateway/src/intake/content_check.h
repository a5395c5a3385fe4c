// Checks that a saved upload really is what its declared format says and is no executable or
// script: the sniffed content type of its first 512 bytes, executable signatures, and for
// workbook packages (XLSX, XLSM, XLSB, ODS) the archive's directory (entry count, declared sizes,
// entry paths, nested archives, required parts) without inflating anything. Every refusal counts
// as a `file_type` rejection.
#pragma once

#include <string>

#include "intake/limits.h"
#include "jobopts/job_validate.h"

namespace gw::intake {

// nullopt when the file passes. The path must lie below settings.temp_root; a package may hold
// settings.max_zip_entries entries and unpack to limit_mb (settings.max_uncompressed_mb when none).
std::optional<jobopts::ConfigError> validate_uploaded_file_with_limit(const IntakeSettings& settings,
                                                                      const std::string& path,
                                                                      const std::string& format, int64_t limit_mb);
std::optional<jobopts::ConfigError> validate_uploaded_file(const IntakeSettings& settings, const std::string& path,
                                                           const std::string& format);
std::optional<jobopts::ConfigError> validate_file_with_limit(const IntakeSettings& settings, const std::string& path,
                                                             const std::string& format, int64_t limit_mb);
std::optional<jobopts::ConfigError> validate_file_at_path(const std::string& path, const std::string& format,
                                                          int64_t limit_mb, int64_t max_zip_entries);
// The package checks of OOXML workbooks ("xlsx", "xlsm", "xlsb") and of ODS ("ods").
Status validate_xlsx_archive(const std::string& path, int64_t limit_mb, const std::string& format,
                             int64_t max_zip_entries);

}  // namespace gw::intake
