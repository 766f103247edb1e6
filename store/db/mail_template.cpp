/*
 * Turns mail templates into JSON text and back, and builds the five starter templates. Both
 * directions work on the whole MailTemplate through core::json, so no field is named here. The
 * starters are made afresh on each call and are not stored by this code.
 */
#include "store/db/mail_template.hpp"

namespace qm::store {

std::string MailTemplate::serialize() const { return core::json::write_json(*this); }

// A JSON error is turned into a StoreError, so callers deal with one error type.
std::expected<MailTemplate, StoreError> MailTemplate::deserialize(std::string_view text) {
  auto record = core::json::read_json<MailTemplate>(text);
  if (!record) return std::unexpected(StoreError(std::move(record.error())));
  return std::move(*record);
}

MailTemplate starter_template(std::string_view id, std::string_view name, std::string_view subject,
                              std::string_view body_html) {
  // Filled by position: the four texts share one type, so a swapped pair would still compile.
  return MailTemplate{std::string(id), std::string(name), std::string(subject), std::string(body_html), std::nullopt};
}

// The bracketed parts are plain text that nothing here replaces. The size is part of the return
// type and has to be raised before a sixth entry compiles.
std::array<MailTemplate, 5> starter_templates() {
  return {
      starter_template("starter-got-it", "Got it, will reply soon", "",
                       "<div>Thanks for your message. I'll look into it and get back to you by [day].</div>"),
      starter_template("starter-follow-up", "Meeting follow-up", "Follow-up: [meeting]",
                       "<div>Thanks for your time today. A quick summary:</div><div><br></div>"
                       "<div>\u2022 [What we agreed]</div><div>\u2022 [Who does what, by when]</div><div><br></div>"
                       "<div>Let me know if I missed anything.</div>"),
      starter_template("starter-away", "Away from email", "Away until [date]",
                       "<div>I'm away until [date], with little access to email. For anything urgent, please write "
                       "to [name] at [address].</div>"),
      starter_template("starter-introduction", "Introduction", "Introduction: [name] and [name]",
                       "<div>I'd like to introduce you to [name], who [why they should talk]. I'll let you two take "
                       "it from here.</div>"),
      starter_template("starter-reminder", "Gentle reminder", "",
                       "<div>Just checking in on my message below. Could you let me know by [day]?</div>"),
  };
}

}  // namespace qm::store
