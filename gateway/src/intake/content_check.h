// Checks that a saved upload really is what its declared format says and is no executable or
// script: the sniffed content type of its first 512 bytes, executable signatures, and for
// workbook packages (XLSX, XLSM, XLSB, ODS) the archive's directory (entry count, declared sizes,
// entry paths, nested archives, required parts) without inflating anything. Every refusal counts
// as a `file_type` rejection.
#pragma once

#include <string>

#include "jobopts/job_validate.h"

namespace gw::intake {

// nullopt when the file passes.
std::optional<jobopts::ConfigError> validate_uploaded_file_with_limit(const std::string& path,
                                                                      const std::string& format, int64_t limit_mb);
std::optional<jobopts::ConfigError> validate_uploaded_file(const std::string& path, const std::string& format);
std::optional<jobopts::ConfigError> validate_file_with_limit(const std::string& path, const std::string& format,
                                                             int64_t limit_mb);
std::optional<jobopts::ConfigError> validate_file_at_path(const std::string& path, const std::string& format,
                                                          int64_t limit_mb);
// The package checks of OOXML workbooks ("xlsx", "xlsm", "xlsb") and of ODS ("ods").
Status validate_xlsx_archive(const std::string& path, int64_t limit_mb, const std::string& format);

}  // namespace gw::intake
