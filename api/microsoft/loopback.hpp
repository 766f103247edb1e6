#pragma once
// The responder behind a Microsoft sign-in's loopback listeners: one HTTP/1.1 request per
// connection, answered with a small page when it is the sign-in's answer and with 404
// otherwise; the raw query of the answer goes to the waiting sign-in.

#include <optional>
#include <string>
#include <string_view>

#include "runtime/asio.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace qm::api::microsoft {

// What a request may take: 16 KiB in pieces of at most 2 KiB, within 10 seconds.
inline constexpr std::size_t redirect_request_limit = 16384;
inline constexpr std::size_t redirect_read_piece = 2048;
inline constexpr auto redirect_read_time = std::chrono::seconds(10);

// The page the browser shows (548 bytes) and the two whole replies.
std::string_view sign_in_page();
std::string sign_in_page_reply();
std::string_view not_found_reply();

// Decides on a complete request head (valid UTF-8): the raw query when it is a GET of "/"
// whose query has "state" equal to `expected_state` byte for byte and a "code" or an "error"
// pair; nothing otherwise. Nothing is decoded.
std::optional<std::string> sign_in_answer(std::string_view request, std::string_view expected_state);

// Reads one request from `socket` and answers it; sends the answer's query on `answers`. The
// reading is bounded by the limits above on `clock`; a late, cut-off, oversized or non-UTF-8
// request is closed without a reply. Never fails.
asio::awaitable<void> serve_sign_in_redirect(asio::ip::tcp::socket socket, std::string expected_state,
                                             runtime::ChannelSender<std::string> answers, runtime::Clock& clock);

}  // namespace qm::api::microsoft
