#pragma once

// The chat routes under /api/chats: the chat list and creation, reads, stop and
// deletion, reviewer sub-chats and relations, the dev server, turn replacement, and
// the follow-up, its draft and the draft's live stream. Every "/{id}" route runs
// behind the chat loader.

#include <string_view>

#include "server/http/router.hpp"
#include "server/routes/route_support.hpp"

namespace orvanta::server::routes {

/// The chat routes of this file group (the git and diff routes of a chat are mounted
/// on their own).
void mount_chat_routes(http::Router& router, RouteContextPtr context);

/// The follow-up and draft routes ("/{id}/follow-up..."); part of mount_chat_routes.
void mount_follow_up_routes(http::Router& router, RouteContextPtr context);

/// Registers `handler` for a per-chat pattern and puts the chat loader in front of it.
void route_with_chat(http::Router& router, const RouteContextPtr& context, std::string method,
                     std::string_view pattern, http::Handler handler);

}  // namespace orvanta::server::routes
