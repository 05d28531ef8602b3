// The fatal report (error_report/fatal_report.h), also written to the record of decisions: the
// source file's tag and the line, and whether the report reached the error device.
#pragma once

#include <cstdint>

// Called with or without the task lock (it takes it for the record).
void recorded_fatal_report(const char* file, int32_t line);
