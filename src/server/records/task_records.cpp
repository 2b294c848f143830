#include "server/records/task_records.hpp"

namespace orvanta::server::records {

SystemTime SystemTime::from_file_time(std::filesystem::file_time_type t) {
    const auto sys = std::chrono::file_clock::to_sys(t);
    return SystemTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(sys)};
}

Json SystemTimeCodec::encode(const SystemTime& t) {
    using namespace std::chrono;
    const auto since = t.time.time_since_epoch();
    if (since < nanoseconds::zero()) throw SerializeError("SystemTime must be later than UNIX_EPOCH");
    const auto secs = duration_cast<seconds>(since);
    Json out = Json::object();
    out["secs_since_epoch"] = static_cast<std::uint64_t>(secs.count());
    out["nanos_since_epoch"] = static_cast<std::uint32_t>((since - secs).count());
    return out;
}

}  // namespace orvanta::server::records
