#pragma once
// A detected item: one thing found in a received message (a meeting, a task, a trip, a stay,
// a parcel). Detection builds them, the store keeps each as compact JSON in
// `detectedItem`.`payload`, and core/detected.hpp gives them keys, detail lines and calendar
// files.
//
// JSON: every key is written, absent values as null, times as RFC 3339 text in UTC. On
// reading, "id", "kind", "title" and "source" are required (and all six keys of "source",
// and "name" of a place); "isAllDay" and "isCancelled" default to false and a delivery's
// "status" to "shipped"; every other key may be missing or null.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/address.hpp"
#include "core/json_record.hpp"
#include "core/time.hpp"

namespace qm::core {

enum class DetectedKind : std::uint8_t { meeting, task, flight, stay, train, carRental, reservation, delivery };
enum class DetectionOrigin : std::uint8_t { invitation, schemaOrg, rules, model };
enum class DeliveryStatus : std::uint8_t { shipped, outForDelivery, delivered };

// Where an item was found.
struct Source {
  std::string accountId;
  std::string messageId;
  std::string threadId;
  Instant sentAt;      // the message's date
  std::string sender;  // the sender as detection recorded it (a name, or the address)
  DetectionOrigin origin = DetectionOrigin::rules;

  friend bool operator==(const Source&, const Source&) = default;
};

struct Place {
  std::string name;
  std::optional<std::string> code;  // an airport or station code

  friend bool operator==(const Place&, const Place&) = default;
};

// The booking parts of the travel kinds.
struct Travel {
  std::optional<std::string> number;  // flight or train number
  std::optional<std::string> carrier;
  std::optional<Place> from;
  std::optional<Place> to;
  std::optional<std::string> confirmation;
  std::optional<std::string> seat;

  friend bool operator==(const Travel&, const Travel&) = default;
};

struct Delivery {
  std::optional<std::string> carrier;
  std::optional<std::string> trackingNumber;
  std::optional<std::string> trackingUrl;
  std::optional<std::string> orderNumber;
  DeliveryStatus status = DeliveryStatus::shipped;
  std::optional<std::string> item;  // what is being delivered

  friend bool operator==(const Delivery&, const Delivery&) = default;
};

struct DetectedItem {
  std::string id;  // the duplicate key (detected_item_key); also the row's id
  DetectedKind kind = DetectedKind::meeting;
  std::string title;
  std::optional<Instant> start;  // starts, is due, checks in or arrives
  std::optional<Instant> end;
  bool isAllDay = false;
  std::optional<std::string> timeZone;  // a zone name the source gave
  std::optional<std::string> location;
  std::optional<std::string> videoLink;
  std::optional<Contact> organizer;
  std::optional<std::string> notes;
  std::optional<Travel> travel;
  std::optional<Delivery> delivery;
  bool isCancelled = false;
  Source source;

  std::string serialize() const;
  static json::Result<DetectedItem> deserialize(std::string_view text);

  friend bool operator==(const DetectedItem&, const DetectedItem&) = default;
};

// "meeting", "task", ..., "delivery": the stored name of a kind.
std::string_view detected_kind_name(DetectedKind kind);

}  // namespace qm::core

template <>
struct qm::core::json::Enum<qm::core::DetectedKind> {
  static constexpr std::array<std::string_view, 8> names{"meeting", "task",      "flight",      "stay",
                                                         "train",   "carRental", "reservation", "delivery"};
};

template <>
struct qm::core::json::Enum<qm::core::DetectionOrigin> {
  static constexpr std::array<std::string_view, 4> names{"invitation", "schemaOrg", "rules", "model"};
};

template <>
struct qm::core::json::Enum<qm::core::DeliveryStatus> {
  static constexpr std::array<std::string_view, 3> names{"shipped", "outForDelivery", "delivered"};
};

template <>
struct qm::core::json::Record<qm::core::Source> {
  using R = qm::core::Source;
  static constexpr std::string_view name = "Source";
  static constexpr auto fields =
      std::tuple{field("accountId", &R::accountId), field("messageId", &R::messageId), field("threadId", &R::threadId),
                 field("sentAt", &R::sentAt),       field("sender", &R::sender),       field("origin", &R::origin)};
};

template <>
struct qm::core::json::Record<qm::core::Place> {
  using R = qm::core::Place;
  static constexpr std::string_view name = "Place";
  static constexpr auto fields = std::tuple{field("name", &R::name), field("code", &R::code)};
};

template <>
struct qm::core::json::Record<qm::core::Travel> {
  using R = qm::core::Travel;
  static constexpr std::string_view name = "Travel";
  static constexpr auto fields =
      std::tuple{field("number", &R::number), field("carrier", &R::carrier),           field("from", &R::from),
                 field("to", &R::to),         field("confirmation", &R::confirmation), field("seat", &R::seat)};
};

template <>
struct qm::core::json::Record<qm::core::Delivery> {
  using R = qm::core::Delivery;
  static constexpr std::string_view name = "Delivery";
  static constexpr auto fields =
      std::tuple{field("carrier", &R::carrier),         field("trackingNumber", &R::trackingNumber),
                 field("trackingUrl", &R::trackingUrl), field("orderNumber", &R::orderNumber),
                 defaulted("status", &R::status),       field("item", &R::item)};
};

template <>
struct qm::core::json::Record<qm::core::DetectedItem> {
  using R = qm::core::DetectedItem;
  static constexpr std::string_view name = "DetectedItem";
  static constexpr auto fields = std::tuple{field("id", &R::id),
                                            field("kind", &R::kind),
                                            field("title", &R::title),
                                            field("start", &R::start),
                                            field("end", &R::end),
                                            defaulted("isAllDay", &R::isAllDay),
                                            field("timeZone", &R::timeZone),
                                            field("location", &R::location),
                                            field("videoLink", &R::videoLink),
                                            field("organizer", &R::organizer),
                                            field("notes", &R::notes),
                                            field("travel", &R::travel),
                                            field("delivery", &R::delivery),
                                            defaulted("isCancelled", &R::isCancelled),
                                            field("source", &R::source)};
};

// Read and written by one compiled copy, in core/detected_item.cpp.
namespace qm::core::json {
QM_JSON_EXTERN(qm::core::Source);
QM_JSON_EXTERN(qm::core::Place);
QM_JSON_EXTERN(qm::core::Travel);
QM_JSON_EXTERN(qm::core::Delivery);
QM_JSON_EXTERN(qm::core::DetectedItem);
}  // namespace qm::core::json
