/*
 * Sends the fatal report first, because its result picks the decision recorded; the address field
 * carries the file's tag, the size field the line.
 */
#include "regions/recorded_fatal_report.h"

#include "error_report/fatal_report.h"
#include "heap_engine/checksum.h"
#include "heap_manager/decision_record.h"

void recorded_fatal_report(const char* file, int32_t line) {
    const bool sent = fatal_report(file, line);
    decide_unlocked(sent ? decision_fatal_sent : decision_fatal_printed,
                    {.address = source_file_tag(file), .size = static_cast<uint32_t>(line)});
}
