// The kinds of decision that the record knows (decision_ring.h), and one table that says for
// each kind everything the library and its tools make of it: the name that orvictl shows, the
// text of its line, which words of decision_fields that text shows, whether the library prints
// it, and what the trace makes of the event. The writer, the readers, the debug lines and
// orvictl all take it from here.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// In the order of decision_texts below, which checks it.
enum decision_kind : uint32_t {
    decision_none = 0,
    // allocation (heap_registry)
    decision_alloc_served,          // general heap: id size slot address
    decision_alloc_heap_full,       // id size_adj slot
    decision_alloc_unaligned,       // id size slot address
    decision_alloc_served_exclusive,  // id size address
    decision_alloc_exclusive_refused,  // id size slot
    decision_alloc_bad_id,          // id
    decision_alloc_refused,         // id (size)
    decision_registry_dump_entry,   // slot attr size start
    decision_registry_dump_heap,    // start_block total_bytes blocks max_used
    // release (heap_registry): the record's own words
    decision_release,               // id size slot address
    decision_release_null,
    decision_release_bad,           // address
    decision_release_exclusive_refused,  // slot address result
    decision_release_in_interrupt,  // slot address
    decision_release_trailer_damaged,  // id size slot address (frame damaged, released all the same)
    decision_release_marker_damaged,
    decision_release_tag_damaged,
    decision_release_marker_and_tag_damaged,
    // registration (heap_registry)
    decision_heap_banks,            // HEAP1 base size, HEAP2 base size
    decision_heap_init,             // slot attr size start, result
    decision_report_totals,         // id total max
    // the graphics heap
    decision_graphics_busy,         // id used_bytes
    decision_graphics_too_big,      // id size
    decision_graphics_lent,         // id base
    decision_graphics_grow_failed,  // id
    decision_graphics_returned,     // id
    // the internal memory
    decision_imem_taken_over_switching_on,
    decision_imem_taken_over_switching_off,
    // start-up and the fatal report
    decision_boot_failed,
    decision_fatal_printed,         // source tag in address, line in size: no error device
    decision_fatal_sent,            // the same, handed to the error device
    // the task lock and the repair after a dead holder
    decision_lock_recovered,
    decision_repair_begin,
    decision_repair_chain_broken,   // slot address
    decision_repair_block_without_frame,  // slot address
    decision_repair_last_flags,     // slot count
    decision_repair_block_count,    // slot now was
    decision_repair_used_bytes,     // slot now was
    decision_repair_rover,          // slot now was
    decision_repair_total,          // id now was
    decision_repair_done,
    decision_in_flight_unknown,     // kind slot
    decision_in_flight_nothing_taken,  // slot id
    decision_in_flight_not_in_chain,   // slot block
    decision_in_flight_alloc_undone,   // slot id block
    decision_in_flight_release_finished,  // slot id block
    decision_graphics_shrunk_back,
    decision_graphics_growth_undone,
    decision_graphics_left_grown,
    decision_graphics_records_set,  // size
    decision_carve_activation_finished,
    decision_carve_activation_undone,
    decision_carve_release_finished,  // size
    decision_heap1_record_set,      // now was
    decision_graphics_release_left_lent,
    decision_carve_release_not_finished,  // size
    decision_imem_loan_undone,      // size
    decision_release_rearmed,       // id size slot address (refused, the block free again)
    decision_kinds,
};

// Where the words of an event's text come from.
enum decision_source : uint8_t {
    text_printed,         // the library's debug line, printed by decide()
    text_printed_apart,   // the library's debug line, printed where the decision is made
    text_own,             // words of the record's own: the library prints nothing
};

// What the trace makes of an event.
enum decision_class : uint8_t {
    class_note,
    class_allocation,     // a buffer lent: id, slot, address, size and the extra words
    class_release,        // a buffer given back: the same
    class_refusal,
    class_bad_release,
    class_recovery,
    class_repair,
};

// Index of each word of decision_fields, in their order there, for decision_text::arguments.
enum decision_word : uint8_t {
    word_id, word_slot, word_address, word_size, word_result, word_extra0, word_extra1, word_extra2,
};
inline constexpr uint8_t decision_word_count = word_extra2 + 1;

struct decision_text {
    decision_kind kind;       // its place in decision_texts
    const char* name;         // as orvictl shows it
    const wide_char* format;  // with the conventions of os_debug_print
    uint8_t arguments[5];     // indexes into decision_fields as words, in the order of `format`
    uint8_t argument_count;
    decision_source source;
    decision_class klass;
};

// The library's lines, byte for byte as they have always been printed; the record's own words
// start with "[ORVI_RECORD]", which the library never prints.
//
// A device keeps the record across builds of the library and of orvictl, which read each
// other's events by this table. So a change that makes an event mean something else to a build
// with the old table must raise decision_record_version (decision_ring.h): a new kind (an older
// reader would count its events as damaged), a kind removed or moved, a word of a kind given
// another meaning. Texts and names may change without it, as long as the words stay.
inline constexpr decision_text decision_texts[decision_kinds] = {
    {decision_none, "none",
     u"",
     {}, 0, text_own, class_note},
    {decision_alloc_served, "alloc_served",
     u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, mem_malloc return=0x%x.\r\n",
     {word_id, word_size, word_slot, word_address}, 4, text_printed, class_allocation},
    {decision_alloc_heap_full, "alloc_heap_full",
     u"[ORVI_DEBUG] id=%d, size_adj=0x%x, heap_index=%d, mem_malloc fail, try next heap.\r\n",
     {word_id, word_size, word_slot}, 3, text_printed, class_note},
    {decision_alloc_unaligned, "alloc_unaligned",
     u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, Non aligned orvi allocation addr=0x%x.\r\n",
     {word_id, word_size, word_slot, word_address}, 4, text_printed, class_note},
    {decision_alloc_served_exclusive, "alloc_served_exclusive",
     u"[ORVI_DEBUG] id=%d, size=0x%x, h->func.malloc return adr=0x%x.\r\n",
     {word_id, word_size, word_address}, 3, text_printed, class_allocation},
    {decision_alloc_exclusive_refused, "alloc_exclusive_refused",
     u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, allocation fail, try next heap.\r\n",
     {word_id, word_size, word_slot}, 3, text_printed, class_note},
    {decision_alloc_bad_id, "alloc_bad_id",
     u"[ORVI_DEBUG] id=%d, id invalid or can not find attribute\r\n",
     {word_id}, 1, text_printed, class_refusal},
    {decision_alloc_refused, "alloc_refused",
     u"[ORVI_DEBUG] id=%d, did not find a heap that matched this id.\r\n",
     {word_id}, 1, text_printed, class_refusal},
    {decision_registry_dump_entry, "registry_dump_entry",
     u"[ORVI_DEBUG] HEAP heap_index=%d, attr=0x%x, size=0x%x, start=0x%x\r\n",
     {word_slot, word_extra0, word_size, word_address}, 4, text_printed, class_note},
    {decision_registry_dump_heap, "registry_dump_heap",
     u"[ORVI_DEBUG] HEAP mem_heap base=0x%x, size=0x%x, blocks=%d, used=0x%x\r\n",
     {word_address, word_size, word_extra0, word_extra1}, 4, text_printed, class_note},
    {decision_release, "release",
     u"[ORVI_RECORD] id=%d, size=0x%x, heap_index=%d, free addr=0x%x, released.\r\n",
     {word_id, word_size, word_slot, word_address}, 4, text_own, class_release},
    {decision_release_null, "release_null",
     u"[ORVI_RECORD] free of address 0, counted.\r\n",
     {}, 0, text_own, class_note},
    {decision_release_bad, "release_bad",
     u"[ORVI_RECORD] free addr=0x%x is no live buffer of any heap, counted as a bad release.\r\n",
     {word_address}, 1, text_own, class_bad_release},
    {decision_release_exclusive_refused, "release_exclusive_refused",
     u"[ORVI_RECORD] heap_index=%d, free addr=0x%x refused by the exclusive heap (%d).\r\n",
     {word_slot, word_address, word_result}, 3, text_own, class_bad_release},
    {decision_release_in_interrupt, "release_in_interrupt",
     u"[ORVI_RECORD] heap_index=%d, free addr=0x%x in interrupt context, ignored.\r\n",
     {word_slot, word_address}, 2, text_own, class_note},
    {decision_release_trailer_damaged, "release_trailer_damaged",
     u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, free addr=0x%x, trailer overwritten, "
     u"released.\r\n",
     {word_id, word_size, word_slot, word_address}, 4, text_printed, class_bad_release},
    {decision_release_marker_damaged, "release_marker_damaged",
     u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, free addr=0x%x, marker overwritten, "
     u"released.\r\n",
     {word_id, word_size, word_slot, word_address}, 4, text_printed, class_bad_release},
    {decision_release_tag_damaged, "release_tag_damaged",
     u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, free addr=0x%x, source tag overwritten, "
     u"released.\r\n",
     {word_id, word_size, word_slot, word_address}, 4, text_printed, class_bad_release},
    {decision_release_marker_and_tag_damaged, "release_marker_and_tag_damaged",
     u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, free addr=0x%x, marker and source tag "
     u"overwritten, released.\r\n",
     {word_id, word_size, word_slot, word_address}, 4, text_printed, class_bad_release},
    {decision_heap_banks, "heap_banks",
     u"[ORVI_DEBUG] HEAP1 base=0x%x, size=0x%x, HEAP2 base=0x%x, size=0x%x\r\n",
     {word_address, word_size, word_extra0, word_extra1}, 4, text_printed, class_note},
    {decision_heap_init, "heap_init",
     u"[ORVI_DEBUG] HEAP INIT heap_index=%d, attr=0x%x, size=0x%x,  start=0x%x\r\n",
     {word_slot, word_extra0, word_size, word_address}, 4, text_printed, class_note},
    {decision_report_totals, "report_totals",
     u"[ORVI_ID] %d  Total 0X%x Max 0X%x \r\n",
     {word_id, word_size, word_extra0}, 3, text_printed, class_note},
    {decision_graphics_busy, "graphics_busy",
     u"[ORVI_DEBUG] id=%d, heap->used_bytes is not zero %d\r\n",
     {word_id, word_size}, 2, text_printed, class_note},
    {decision_graphics_too_big, "graphics_too_big",
     u"[ORVI_DEBUG] id=%d, %d size < zero or size > SCL_MM_HEAP2_GRAPHICS_MAX_SIZE\r\n",
     {word_id, word_size}, 2, text_printed, class_note},
    {decision_graphics_lent, "graphics_lent",
     u"[ORVI_DEBUG] id=%d, size <= heap->size return heap->base 0x%x\r\n",
     {word_id, word_address}, 2, text_printed, class_note},
    {decision_graphics_grow_failed, "graphics_grow_failed",
     u"[ORVI_DEBUG] id=%d, ORVI could not resize EBI1 graphics heap to max\r\n",
     {word_id}, 1, text_printed, class_note},
    {decision_graphics_returned, "graphics_returned",
     u"[ORVI_DEBUG] id=%d, return result\r\n",
     {word_id}, 1, text_printed, class_note},
    {decision_imem_taken_over_switching_on, "imem_taken_over_switching_on",
     u"[ORVI_DEBUG] HEAP repair internal memory left switching on by a dead client, taken over\r\n",
     {}, 0, text_printed, class_repair},
    {decision_imem_taken_over_switching_off, "imem_taken_over_switching_off",
     u"[ORVI_DEBUG] HEAP repair internal memory left switching off by a dead client, taken "
     u"over\r\n",
     {}, 0, text_printed, class_repair},
    {decision_boot_failed, "boot_failed",
     u"[ORVI_DEBUG] orvi_boot_init() is fail./r/n",
     {}, 0, text_printed, class_refusal},
    {decision_fatal_printed, "fatal_printed",
     u"[ORVI_DEBUG] ERR_FATAL: %hs line %d\r\n",
     {word_address, word_size}, 2, text_printed_apart, class_refusal},
    {decision_fatal_sent, "fatal_sent",
     u"[ORVI_RECORD] ERR_FATAL: %hs line %d, sent to the error device.\r\n",
     {word_address, word_size}, 2, text_own, class_refusal},
    {decision_lock_recovered, "lock_recovered",
     task_lock_recovered_line,
     {}, 0, text_printed_apart, class_recovery},
    {decision_repair_begin, "repair_begin",
     u"[ORVI_DEBUG] HEAP repair after a dead task lock holder\r\n",
     {}, 0, text_printed, class_repair},
    {decision_repair_chain_broken, "repair_chain_broken",
     u"[ORVI_DEBUG] HEAP repair heap_index=%d, block chain broken at 0x%x, left as it is\r\n",
     {word_slot, word_address}, 2, text_printed, class_repair},
    {decision_repair_block_without_frame, "repair_block_without_frame",
     u"[ORVI_DEBUG] HEAP repair heap_index=%d, block 0x%x in use without a live frame, left in "
     u"use\r\n",
     {word_slot, word_address}, 2, text_printed, class_repair},
    {decision_repair_last_flags, "repair_last_flags",
     u"[ORVI_DEBUG] HEAP repair heap_index=%d, last_flag set right on %d blocks\r\n",
     {word_slot, word_size}, 2, text_printed, class_repair},
    {decision_repair_block_count, "repair_block_count",
     u"[ORVI_DEBUG] HEAP repair heap_index=%d, block_count=%d, was %d\r\n",
     {word_slot, word_size, word_result}, 3, text_printed, class_repair},
    {decision_repair_used_bytes, "repair_used_bytes",
     u"[ORVI_DEBUG] HEAP repair heap_index=%d, used_bytes=0x%x, was 0x%x\r\n",
     {word_slot, word_size, word_result}, 3, text_printed, class_repair},
    {decision_repair_rover, "repair_rover",
     u"[ORVI_DEBUG] HEAP repair heap_index=%d, rover=0x%x, was 0x%x\r\n",
     {word_slot, word_address, word_result}, 3, text_printed, class_repair},
    {decision_repair_total, "repair_total",
     u"[ORVI_DEBUG] HEAP repair id=%d, total=0x%x, was 0x%x\r\n",
     {word_id, word_size, word_result}, 3, text_printed, class_repair},
    {decision_repair_done, "repair_done",
     u"[ORVI_DEBUG] HEAP repair done\r\n",
     {}, 0, text_printed, class_repair},
    {decision_in_flight_unknown, "in_flight_unknown",
     u"[ORVI_DEBUG] HEAP repair operation in flight kind=%d, heap_index=%d is no change of a "
     u"general heap, left as it is\r\n",
     {word_result, word_slot}, 2, text_printed, class_repair},
    {decision_in_flight_nothing_taken, "in_flight_nothing_taken",
     u"[ORVI_DEBUG] HEAP repair heap_index=%d, allocation for id=%d undone, no block taken\r\n",
     {word_slot, word_id}, 2, text_printed, class_repair},
    {decision_in_flight_not_in_chain, "in_flight_not_in_chain",
     u"[ORVI_DEBUG] HEAP repair heap_index=%d, block 0x%x of the operation in flight is no block "
     u"of the chain, left as it is\r\n",
     {word_slot, word_address}, 2, text_printed, class_repair},
    {decision_in_flight_alloc_undone, "in_flight_alloc_undone",
     u"[ORVI_DEBUG] HEAP repair heap_index=%d, allocation for id=%d undone, block 0x%x free\r\n",
     {word_slot, word_id, word_address}, 3, text_printed, class_repair},
    {decision_in_flight_release_finished, "in_flight_release_finished",
     u"[ORVI_DEBUG] HEAP repair heap_index=%d, release for id=%d finished, block 0x%x free\r\n",
     {word_slot, word_id, word_address}, 3, text_printed, class_repair},
    {decision_graphics_shrunk_back, "graphics_shrunk_back",
     u"[ORVI_DEBUG] HEAP repair graphics heap shrunk back, its release finished\r\n",
     {}, 0, text_printed, class_repair},
    {decision_graphics_growth_undone, "graphics_growth_undone",
     u"[ORVI_DEBUG] HEAP repair graphics heap growth undone, 4 MB heap registered again\r\n",
     {}, 0, text_printed, class_repair},
    {decision_graphics_left_grown, "graphics_left_grown",
     u"[ORVI_DEBUG] HEAP repair graphics heap left grown, no slot for the 4 MB heap\r\n",
     {}, 0, text_printed, class_repair},
    {decision_graphics_records_set, "graphics_records_set",
     u"[ORVI_DEBUG] HEAP repair graphics heap records set to 0x%x\r\n",
     {word_size}, 1, text_printed, class_repair},
    {decision_carve_activation_finished, "carve_activation_finished",
     u"[ORVI_DEBUG] HEAP repair carve-out activation finished\r\n",
     {}, 0, text_printed, class_repair},
    {decision_carve_activation_undone, "carve_activation_undone",
     u"[ORVI_DEBUG] HEAP repair carve-out activation undone\r\n",
     {}, 0, text_printed, class_repair},
    {decision_carve_release_finished, "carve_release_finished",
     u"[ORVI_DEBUG] HEAP repair carve-out release finished, HEAP1 heap 0x%x again\r\n",
     {word_size}, 1, text_printed, class_repair},
    {decision_heap1_record_set, "heap1_record_set",
     u"[ORVI_DEBUG] HEAP repair HEAP1 heap record set to 0x%x, was 0x%x\r\n",
     {word_size, word_result}, 2, text_printed, class_repair},
    {decision_graphics_release_left_lent, "graphics_release_left_lent",
     u"[ORVI_DEBUG] HEAP repair graphics heap release undone, no slot for the 4 MB heap, left "
     u"lent\r\n",
     {}, 0, text_printed, class_repair},
    {decision_carve_release_not_finished, "carve_release_not_finished",
     u"[ORVI_DEBUG] HEAP repair carve-out release not finished, HEAP1 heap 0x%x\r\n",
     {word_size}, 1, text_printed, class_repair},
    {decision_imem_loan_undone, "imem_loan_undone",
     u"[ORVI_DEBUG] HEAP repair internal memory loan of 0x%x bytes left while switching, "
     u"undone\r\n",
     {word_size}, 1, text_printed, class_repair},
    {decision_release_rearmed, "release_rearmed",
     u"[ORVI_DEBUG] id=%d, size=0x%x, heap_index=%d, free addr=0x%x, released before, refused, "
     u"block free again.\r\n",
     {word_id, word_size, word_slot, word_address}, 4, text_printed, class_bad_release},
};

// Every kind in its place and named, none left out, and every word a text shows one of
// decision_fields.
constexpr bool decision_texts_are_sound() {
    for (uint32_t kind = 0; kind < decision_kinds; ++kind) {
        const decision_text& text = decision_texts[kind];
        if (text.kind != kind || text.name[0] == '\0' ||
            text.argument_count > sizeof text.arguments) {
            return false;
        }
        for (uint8_t i = 0; i < text.argument_count; ++i) {
            if (text.arguments[i] >= decision_word_count) return false;
        }
    }
    return true;
}
static_assert(decision_texts_are_sound(),
              "decision_texts: a kind out of its place, or a word unknown");
