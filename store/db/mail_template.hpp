#pragma once
// A saved message template, kept whole as JSON in `mailTemplate`.`payload`, and the five
// starter templates every new database begins with.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json_record.hpp"
#include "core/time.hpp"
#include "store/db/store_error.hpp"

namespace qm::store {

struct MailTemplate {
  std::string id;       // also in `mailTemplate`.`id`
  std::string name;     // shown in the template list
  std::string subject;  // put into a draft; empty for none
  std::string bodyHtml;
  std::optional<core::Instant> updatedAt;  // absent for the starter templates

  std::string serialize() const;
  static std::expected<MailTemplate, StoreError> deserialize(std::string_view text);

  friend bool operator==(const MailTemplate&, const MailTemplate&) = default;
};

// A starter template: no change time.
MailTemplate starter_template(std::string_view id, std::string_view name, std::string_view subject,
                              std::string_view body_html);

// The five starter templates, in the order they are stored.
std::array<MailTemplate, 5> starter_templates();

}  // namespace qm::store

template <>
struct qm::core::json::Record<qm::store::MailTemplate> {
  using R = qm::store::MailTemplate;
  static constexpr std::string_view name = "MailTemplate";
  static constexpr auto fields =
      std::tuple{field("id", &R::id), field("name", &R::name), defaulted("subject", &R::subject),
                 field("bodyHtml", &R::bodyHtml), field("updatedAt", &R::updatedAt)};
};
