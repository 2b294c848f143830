/*
 * Turns the archive threshold into a SQLite date modifier, Days7 becoming "-7 days", and supplies
 * the default task folder; Never leaves the switch for the final nullopt.
 */
#include "services/config/versions/v13.hpp"

namespace orvanta::services::config::versions::v13 {

std::optional<std::string_view> date_modifier(AutoArchiveAfter value) {
    switch (value) {
    case AutoArchiveAfter::Hours96: return "-96 hours";
    case AutoArchiveAfter::Days7: return "-7 days";
    case AutoArchiveAfter::Days30: return "-30 days";
    case AutoArchiveAfter::Never: break;
    }
    return std::nullopt;
}

std::string default_task_specs_root_folder() {
    return ".orvanta/tasks";
}

}  // namespace orvanta::services::config::versions::v13
