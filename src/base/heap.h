// Set-up of the process heap for a command that reads large inputs whole.
#pragma once

namespace zelvo::base {

// Readies the heap for a command that holds tens of megabytes at once (a
// large diff map and the replies read from it): memory that is freed stays
// in the heap for the next allocation instead of going back to the system
// and being faulted in anew, large blocks come from the heap as well, and
// the heap grows in one large step whose pages the kernel may back with
// huge pages (one fault for 2 MB instead of 512). Best effort: where the
// allocator or the kernel does not take part, nothing changes.
void prepare_heap_for_large_inputs();

}  // namespace zelvo::base
