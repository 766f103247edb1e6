/*
 * Turns mail rules into JSON text and back, and builds a stored rule from an edited one. A rule's
 * plain fields go through the generic record code, while each action goes through its own codec,
 * which picks the action by the single key of its object and then reads that key's value as the
 * fields of that action. Reading and writing share one table of action names indexed by the enum's
 * value.
 */
#include "core/mail_rule.hpp"

#include "core/ids.hpp"
#include "core/unicode.hpp"

namespace qm::core {

namespace {

// The fields of each action as the reader sees them: records whose type text is that of the
// action's struct variant ("struct " + name).
struct MoveFields {
  std::string folderID;
};
struct CategoryFields {
  std::string id;  // stored under the key "_0"
};

// Empty because these four actions have no fields; the parameter only makes a distinct type for
// each.
template <StoredAction::Kind K>
struct Variant {};

// Must stay in the order of StoredAction::Kind: the reader casts an index here to a Kind and the
// writer indexes by Kind, so "move" at index 4 is Kind::move.
constexpr std::array<std::string_view, 6> action_names{"archive", "trash", "markRead", "flag", "move", "category"};

}  // namespace

RuleCondition RuleCondition::make(ConditionField field, ConditionMatch match, std::string_view value) {
  return RuleCondition{field, match, std::string(value)};
}

MailRule MailRule::from_view(const RuleView& view) {
  // Trimming only decides whether the id counts as blank; an id that is kept is copied with its
  // outer white space.
  const bool has_id = !trim(view.id).empty();
  MailRule rule;
  rule.id = has_id ? view.id : new_uuid_string();
  rule.name = view.name;
  rule.isEnabled = view.isEnabled;
  // An empty id leaves accountID absent, so its key is omitted when the rule is written.
  if (view.accountId && !view.accountId->empty()) rule.accountID = view.accountId;
  rule.conditions = view.conditions;
  rule.matchAll = view.matchAll;
  rule.actions = view.actions;
  return rule;
}

std::string MailRule::serialize() const { return json::write_json(*this); }

json::Result<MailRule> MailRule::deserialize(std::string_view text) { return json::read_json<MailRule>(text); }

}  // namespace qm::core

namespace qm::core::json {

// One record type per variant, so that each has its own type text.
template <StoredAction::Kind K>
struct Record<Variant<K>> {
  // The last branch takes every kind not named before it, so this fits only the four kinds without
  // fields.
  static constexpr std::string_view name = K == StoredAction::Kind::archive    ? "variant StoredAction::Archive"
                                           : K == StoredAction::Kind::trash    ? "variant StoredAction::Trash"
                                           : K == StoredAction::Kind::markRead ? "variant StoredAction::MarkRead"
                                                                               : "variant StoredAction::Flag";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Record<MoveFields> {
  static constexpr std::string_view name = "variant StoredAction::Move";
  static constexpr auto fields = std::tuple{field("folderID", &MoveFields::folderID)};
};

template <>
struct Record<CategoryFields> {
  static constexpr std::string_view name = "variant StoredAction::Category";
  static constexpr auto fields = std::tuple{field("_0", &CategoryFields::id)};
};

namespace {

// The record read is dropped; only the status matters, so a value that read_value refuses fails
// the action.
template <StoredAction::Kind K>
Status read_no_fields(const Value& v, const ReadContext& ctx) {
  Variant<K> fields;
  return read_value(fields, v, ctx);
}

std::string_view variant_text(StoredAction::Kind kind) {
  switch (kind) {
    case StoredAction::Kind::archive:
      return Record<Variant<StoredAction::Kind::archive>>::name;
    case StoredAction::Kind::trash:
      return Record<Variant<StoredAction::Kind::trash>>::name;
    case StoredAction::Kind::markRead:
      return Record<Variant<StoredAction::Kind::markRead>>::name;
    case StoredAction::Kind::flag:
      return Record<Variant<StoredAction::Kind::flag>>::name;
    case StoredAction::Kind::move:
      return Record<MoveFields>::name;
    case StoredAction::Kind::category:
      break;
  }
  return Record<CategoryFields>::name;
}

}  // namespace

Status Codec<StoredAction>::read(StoredAction& out, const Value& v, const ReadContext& ctx) {
  using Action = StoredAction::Kind;
  // Points into `v`, so the name is not copied; name_end is the position reported if the name is
  // unknown.
  const std::string* name = nullptr;
  std::size_t name_end = v.end;
  if (v.kind == Kind::string) {
    name = &v.string;
  } else if (v.kind == Kind::object) {
    // Refuses {} as well as two or more members, which also guarantees the first item used below
    // exists.
    if (v.items.size() != 1)
      return std::unexpected(
          ctx.error(ErrorKind::invalid_value, "invalid value: map, expected map with a single key", v.end));
    name = &v.keys[0];
    name_end = v.key_ends[0];
  } else {
    return std::unexpected(ctx.invalid_type(v, "enum StoredAction"));
  }
  // The table's size, 6, stands for "not found".
  std::size_t index = action_names.size();
  for (std::size_t i = 0; i < action_names.size(); ++i)
    if (action_names[i] == *name) index = i;
  // Checked before the bare-name test, so the string "foo" is an unknown variant while "archive"
  // is a wrong type.
  if (index == action_names.size()) return std::unexpected(ctx.unknown_variant(*name, action_names, name_end));
  const auto kind = static_cast<Action>(index);
  // A bare name would be a unit variant; every action is written with its object.
  if (v.kind == Kind::string) return std::unexpected(ctx.invalid_type(v, "struct " + std::string(variant_text(kind))));

  const Value& fields = v.items[0];
  Status status;
  std::string target;
  switch (kind) {
    case Action::archive:
      status = read_no_fields<Action::archive>(fields, ctx);
      break;
    case Action::trash:
      status = read_no_fields<Action::trash>(fields, ctx);
      break;
    case Action::markRead:
      status = read_no_fields<Action::markRead>(fields, ctx);
      break;
    case Action::flag:
      status = read_no_fields<Action::flag>(fields, ctx);
      break;
    case Action::move: {
      MoveFields move;
      status = read_value(move, fields, ctx);
      target = std::move(move.folderID);
      break;
    }
    case Action::category: {
      CategoryFields category;
      status = read_value(category, fields, ctx);
      target = std::move(category.id);
      break;
    }
  }
  // `out` is assigned only after the fields were read, so a failure leaves it as it was.
  if (!status) return status;
  out = StoredAction{kind, std::move(target)};
  return {};
}

void Codec<StoredAction>::write(Writer& w, const StoredAction& action) {
  // The inner object is opened for every kind, giving {"flag":{}}, because the reader refuses a
  // bare name. A target on a kind other than move or category is not written.
  w.begin_object();
  w.key(action_names[static_cast<std::size_t>(action.kind)]);
  w.begin_object();
  if (action.kind == StoredAction::Kind::move) {
    w.key("folderID");
    w.string(action.target);
  } else if (action.kind == StoredAction::Kind::category) {
    w.key("_0");
    w.string(action.target);
  }
  w.end_object();
  w.end_object();
}

}  // namespace qm::core::json

// The one compiled copy of the reading and writing of the records declared in mail_rule.hpp.
namespace qm::core::json {
// StoredAction needs no line here: its codec is a full specialization with its functions defined
// above.
QM_JSON_INSTANTIATE(qm::core::RuleCondition);
QM_JSON_INSTANTIATE(qm::core::MailRule);
}  // namespace qm::core::json
