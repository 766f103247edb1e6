#pragma once
// The folder watcher task that ImapClient::watch_folder starts on the connection it hands over.

#include <memory>

#include "imap/protocol_log.hpp"
#include "imap/protocol_session.hpp"
#include "imap/provider.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace qm::imap {

// Keeps `wire` (a connection with its folder selected) in IDLE and reports every change of the
// folder over `out` until the server fails it, the connection breaks (one final error report)
// or the receiver is dropped (DONE and LOGOUT, then the end). IDLE is renewed after 285 seconds
// in which the server sent nothing. Waits for an answer, and every write, are bounded by
// `time_limit`; the silence while idling is not. Owns the connection: it is closed when the
// task ends, also when it is aborted.
asio::awaitable<void> idle_watch_task(std::shared_ptr<ProtocolSession> wire, runtime::Duration time_limit,
                                      runtime::ChannelSender<WatchReport> out, std::shared_ptr<ProtocolLog> log,
                                      runtime::Clock& clock);

}  // namespace qm::imap
