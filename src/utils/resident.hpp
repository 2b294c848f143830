#pragma once

#include <cstddef>

namespace orvanta::utils::resident {

/// Lets go of the mappings of this program's own code and read-only data. The
/// kernel maps a file's pages in blocks around each one touched, so the start-up,
/// which runs code from all over the program once, leaves most of it resident,
/// while a server at rest runs a small part of it. The pages stay in the system's
/// file cache; the ones needed again are mapped back on their next use. Mappings
/// holding a private copy of a page (a debugger's breakpoint) are left alone.
/// Returns the KiB that were resident in the mappings let go; zero where the
/// system has no such means.
std::size_t release_program_pages();

}  // namespace orvanta::utils::resident
