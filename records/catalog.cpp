/*
 * Builds one table that lets a caller pick a record or enumeration type by its name at run time
 * and pass JSON through it. The type lists from the header are unpacked at compile time, and each
 * type gives one entry holding its name, a kind text and a pointer to its own instance of read_as.
 * The first call to catalog() fills the table, and find_in_catalog() searches it and returns an
 * entry whose read function does the parsing and writing back.
 */
#include "records/catalog.hpp"

#include <vector>

namespace qm::api::records {

// The header declares this template without a body, so a type added to AllUnitEnums also needs a
// specialization here, placed before add_units uses it; otherwise the build fails.
template <>
constexpr std::string_view unit_enum_name<AiFeature>() { return "AiFeature"; }
template <>
constexpr std::string_view unit_enum_name<SendCheckKind>() { return "SendCheckKind"; }
template <>
constexpr std::string_view unit_enum_name<ConditionField>() { return "ConditionField"; }
template <>
constexpr std::string_view unit_enum_name<ConditionMatch>() { return "ConditionMatch"; }
template <>
constexpr std::string_view unit_enum_name<Security>() { return "Security"; }
template <>
constexpr std::string_view unit_enum_name<ProviderKind>() { return "ProviderKind"; }
template <>
constexpr std::string_view unit_enum_name<DraftState>() { return "DraftState"; }
template <>
constexpr std::string_view unit_enum_name<BodyFormat>() { return "BodyFormat"; }
template <>
constexpr std::string_view unit_enum_name<ComposeKind>() { return "ComposeKind"; }
template <>
constexpr std::string_view unit_enum_name<RemoteImagesMode>() { return "RemoteImagesMode"; }
template <>
constexpr std::string_view unit_enum_name<CloudProvider>() { return "CloudProvider"; }
template <>
constexpr std::string_view unit_enum_name<IntelligenceEngine>() { return "IntelligenceEngine"; }
template <>
constexpr std::string_view unit_enum_name<RewriteStyle>() { return "RewriteStyle"; }
template <>
constexpr std::string_view unit_enum_name<InviteAnswer>() { return "InviteAnswer"; }
template <>
constexpr std::string_view unit_enum_name<FolderRole>() { return "FolderRole"; }
template <>
constexpr std::string_view unit_enum_name<UnsubscribeMethod>() { return "UnsubscribeMethod"; }
template <>
constexpr std::string_view unit_enum_name<UnsubscribeResult>() { return "UnsubscribeResult"; }
template <>
constexpr std::string_view unit_enum_name<InviteReplyStatus>() { return "InviteReplyStatus"; }
template <>
constexpr std::string_view unit_enum_name<DetectedKind>() { return "DetectedKind"; }
template <>
constexpr std::string_view unit_enum_name<DeliveryStatus>() { return "DeliveryStatus"; }
template <>
constexpr std::string_view unit_enum_name<UnavailableReason>() { return "UnavailableReason"; }
template <>
constexpr std::string_view unit_enum_name<UpdateStep>() { return "UpdateStep"; }
template <>
constexpr std::string_view unit_enum_name<SummaryWriter>() { return "SummaryWriter"; }
template <>
constexpr std::string_view unit_enum_name<TodaySectionKind>() { return "TodaySectionKind"; }

namespace {

// T appears only inside the body, so every instance has the same signature and fits the plain
// function pointer in CatalogEntry.
template <class T>
Result<std::string> read_as(std::string_view json, ReadMode mode, bool sorted) {
  auto value = mode == ReadMode::argument ? read_argument_text<T>(json) : read_text<T>(json);
  // The error is moved into a new result because the parsed value is a T while this function
  // returns a string.
  if (!value) return std::unexpected(std::move(value.error()));
  return sorted ? write_result(*value) : write_ordered(*value);
}

// The unnamed parameter only lets the compiler deduce T. The comma fold appends from left to
// right, so entries keep the list's order.
template <class... T>
void add_records(std::vector<CatalogEntry>& out, TypeList<T...>) {
  (out.push_back({json::Record<T>::name, "record", &read_as<T>}), ...);
}
// The sync state keeps its name with its codec (its alternatives carry their own members).
template <class T>
constexpr std::string_view tagged_name() {
  // Only the chosen branch is compiled for a given T, so a type without a Tagged description
  // causes no error here.
  if constexpr (TaggedType<T>)
    return Tagged<T>::name;
  else
    return json::Codec<T>::name;
}

template <class... T>
void add_tagged(std::vector<CatalogEntry>& out, TypeList<T...>) {
  (out.push_back({tagged_name<T>(), "tagged enumeration", &read_as<T>}), ...);
}
// These share their kind text with add_tagged, so an entry's kind doesn't tell the two groups
// apart.
template <class... T>
void add_unions(std::vector<CatalogEntry>& out, TypeList<T...>) {
  (out.push_back({Union<T>::name, "tagged enumeration", &read_as<T>}), ...);
}
template <class... T>
void add_units(std::vector<CatalogEntry>& out, TypeList<T...>) {
  (out.push_back({unit_enum_name<T>(), "unit enumeration", &read_as<T>}), ...);
}

}  // namespace

std::span<const CatalogEntry> catalog() {
  // Built once, even when threads make the first call together, and const afterwards, so spans and
  // entry pointers handed out stay valid until the program exits.
  static const std::vector<CatalogEntry> table = [] {
    std::vector<CatalogEntry> out;
    add_records(out, AllRecords{});
    add_records(out, AllViews{});
    add_tagged(out, AllTaggedEnums{});
    add_unions(out, AllUnions{});
    add_units(out, AllUnitEnums{});
    return out;
  }();
  return table;
}

// Compares exact, case-sensitive names in table order; an unknown name gives null, which callers
// must check before using read.
const CatalogEntry* find_in_catalog(std::string_view name) {
  for (const CatalogEntry& entry : catalog())
    if (entry.name == name) return &entry;
  return nullptr;
}

}  // namespace qm::api::records
