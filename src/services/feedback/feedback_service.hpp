#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "utils/datetime.hpp"
#include "utils/json/record.hpp"

namespace orvanta::services::feedback {

enum class FeedbackCategory { BugReport, UserExperience, FeatureRequest, PerformanceIssue, Documentation, GeneralFeedback };

constexpr auto json_enum(FeedbackCategory*) {
    using C = FeedbackCategory;
    return utils::json::enumeration<C>("FeedbackCategory", {{C::BugReport, "bug_report"},
                                                            {C::UserExperience, "user_experience"},
                                                            {C::FeatureRequest, "feature_request"},
                                                            {C::PerformanceIssue, "performance_issue"},
                                                            {C::Documentation, "documentation"},
                                                            {C::GeneralFeedback, "general_feedback"}});
}

/// "Bug Report", "User Experience", ...
std::string_view category_label(FeedbackCategory category);

/// The body of a feedback request.
struct FeedbackSubmission {
    FeedbackCategory category = FeedbackCategory::GeneralFeedback;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::string text;
    std::string submitted_at;  ///< RFC 3339; checked by the route

    static constexpr auto json_record() {
        namespace j = utils::json;
        return j::record<FeedbackSubmission>(
            "FeedbackSubmission", j::field("category", &FeedbackSubmission::category),
            j::field("name", &FeedbackSubmission::name), j::field("email", &FeedbackSubmission::email),
            j::field("text", &FeedbackSubmission::text), j::field("submitted_at", &FeedbackSubmission::submitted_at));
    }
};

struct SystemInfo {
    std::string app_version;
    std::string os;
    std::string locale;
    std::string theme;
    std::optional<std::string> executor;
    std::optional<std::string> anonymous_id;
};

/// What is posted to the feedback channel.
struct FeedbackPayload {
    std::string category;  ///< the label
    std::string text;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<SystemInfo> system_info;
    utils::DateTime submitted_at;

    /// The message in the chat service's text mark-up.
    std::string format_for_slack() const;
};

class FeedbackServiceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Posts feedback to the webhook; every request is limited to 10 seconds.
class FeedbackService {
public:
    explicit FeedbackService(std::optional<std::string> webhook_url,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10))
        : url_(std::move(webhook_url)), timeout_(timeout) {}

    /// The webhook of `FEEDBACK_WEBHOOK_URL` when set (even empty), else the build's default (none when empty).
    static std::optional<std::string> webhook_url_from_env();

    /// Throws FeedbackServiceError.
    boost::asio::awaitable<void> submit(FeedbackPayload payload) const;

private:
    std::optional<std::string> url_;
    std::chrono::milliseconds timeout_;
};

/// The length check of a submitted text, in code points: the refusal text, or none.
std::optional<std::string> check_feedback_text(std::string_view text);

}  // namespace orvanta::services::feedback
