#pragma once
// Test helpers that build what the sync hands to the store: fetched headers and parsed
// bodies. Test code only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/header.hpp"
#include "mime/parts.hpp"
#include "store/records/test_support.hpp"

namespace qm::store::testing {

// A fetched header as the sync hands it over, built up field by field.
class HeaderBuilder {
 public:
  explicit HeaderBuilder(std::string_view message_id = {}) {
    if (!message_id.empty()) h_.message_id = std::string(message_id);
    h_.from = core::Contact{"Ann", "ann@example.com"};
    h_.subject = "Subject";
    h_.date = *core::instant_from_ms(1'700'000'000'000);
  }
  HeaderBuilder& reply_to(std::string_view parent) {
    h_.in_reply_to = std::string(parent);
    h_.references.push_back(std::string(parent));
    return *this;
  }
  HeaderBuilder& references(std::vector<std::string> ids) {
    h_.references = std::move(ids);
    return *this;
  }
  HeaderBuilder& subject(std::string_view text) {
    h_.subject = text;
    return *this;
  }
  HeaderBuilder& from(std::string_view name, std::string_view address) {
    h_.from = core::Contact{std::string(name), std::string(address)};
    return *this;
  }
  HeaderBuilder& date_ms(std::int64_t ms) {
    h_.date = *core::instant_from_ms(ms);
    return *this;
  }
  HeaderBuilder& flags(bool seen, bool flagged, bool answered) {
    h_.is_seen = seen;
    h_.is_flagged = flagged;
    h_.is_answered = answered;
    return *this;
  }
  HeaderBuilder& bulk(bool value = true) {
    h_.is_bulk = value;
    return *this;
  }
  HeaderBuilder& to(std::vector<core::Contact> contacts) {
    h_.to = std::move(contacts);
    return *this;
  }
  HeaderBuilder& cc(std::vector<core::Contact> contacts) {
    h_.cc = std::move(contacts);
    return *this;
  }
  // List-Id, and a List-Unsubscribe with a web address (one-click) and a mail address.
  HeaderBuilder& list(std::string_view list_id) {
    h_.list_id = std::string(list_id);
    h_.unsubscribe = core::UnsubscribeInfo{"https://lists.example/u", "mailto:u@lists.example", true};
    return *this;
  }
  HeaderBuilder& attachments(std::vector<std::string> names) {
    h_.has_attachments = !names.empty();
    h_.attachment_names = std::move(names);
    return *this;
  }
  HeaderBuilder& auto_reply(bool value = true) {
    h_.is_auto_reply = value;
    return *this;
  }
  mime::MessageHeader& header() { return h_; }
  operator const mime::MessageHeader&() const { return h_; }

 private:
  mime::MessageHeader h_;
};

// A downloaded body as the store's body save takes it, built up part by part.
class BodyBuilder {
 public:
  BodyBuilder& text(std::string_view plain) {
    b_.text = std::string(plain);
    b_.text_expected = true;
    return *this;
  }
  BodyBuilder& html(std::string_view markup) {
    b_.html = std::string(markup);
    return *this;
  }
  // The message announced a text part that did not arrive: the body is marked incomplete.
  BodyBuilder& text_missing() {
    b_.text.reset();
    b_.text_expected = true;
    return *this;
  }
  BodyBuilder& calendar(std::string_view ics) {
    b_.calendar = std::string(ics);
    return *this;
  }
  // An attachment known by name and size, not downloaded.
  BodyBuilder& attachment(std::string_view filename, std::string_view mime_type = "application/pdf",
                          std::uint64_t size = 1000) {
    mime::FetchedAttachment a;
    a.filename = filename;
    a.mime_type = mime_type;
    a.size = size;
    a.section = std::to_string(b_.attachments.size() + 2);
    b_.attachments.push_back(std::move(a));
    return *this;
  }
  // A downloaded inline picture; it keeps its bytes when the HTML shows "cid:" + content_id.
  BodyBuilder& inline_picture(std::string_view filename, std::string_view content_id, std::string_view bytes) {
    mime::FetchedAttachment a;
    a.filename = filename;
    a.mime_type = "image/png";
    a.content_id = std::string(content_id);
    a.data = std::string(bytes);
    a.size = bytes.size();
    a.is_inline = true;
    a.section = std::to_string(b_.attachments.size() + 2);
    b_.attachments.push_back(std::move(a));
    return *this;
  }
  mime::ParsedBody& body() { return b_; }
  operator const mime::ParsedBody&() const { return b_; }

 private:
  mime::ParsedBody b_;
};

}  // namespace qm::store::testing
