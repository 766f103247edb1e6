/*
 * Maps each command name to the type its answer has, and to functions that handle that answer
 * without the caller knowing the type. Each table entry pairs a type with a shape (one value, a
 * list, or an optional value) and stores pointers to two template instances: one reads JSON into
 * the typed answer and writes it out as a result, the other writes a made-up example. The table is
 * built once on the first call to results(), and find_result searches it by command.
 */
#include "records/results.hpp"

#include <vector>

#include "records/catalog.hpp"

namespace qm::api::records {

namespace {

template <class T>
T sample();

// Takes the element type and not the whole answer, so threads.list reports the name of
// ThreadRowView and leaves the list to the entry's shape. A string has neither a Union nor a
// Record to take a name from, hence its own branch.
template <class T>
std::string_view type_name() {
  if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (UnionType<T>)
    return Union<T>::name;
  else
    return json::Record<T>::name;
}

template <class T>
T sample() {
  if constexpr (json::RecordType<T>) {
    T out{};
    // Assigns the fields in tuple order, each sampled by its own type, which replaces the struct's
    // default initializers. A SubscriptionView sample thus has method oneClick (value 0), not its
    // default none.
    std::apply([&](const auto&... f) { ((out.*f.member = sample<std::remove_cvref_t<decltype(out.*f.member)>>()), ...); },
               json::Record<T>::fields);
    return out;
  } else if constexpr (UnionType<T>) {
    // Builds by index, so the first alternative is chosen explicitly; a CategorySorting sample is
    // therefore Unit<0>.
    return T(std::in_place_index<0>, sample<std::variant_alternative_t<0, T>>());
  } else if constexpr (TaggedType<T> || json::EnumType<T> || std::is_same_v<T, SyncState>) {
    return T{};
  } else if constexpr (json::is_optional_v<T>) {
    // Always filled, so an example shows the inner value. Together with the one-element list
    // below, this means a record containing itself through an optional or a vector would recurse
    // without end.
    return sample<typename T::value_type>();
  } else if constexpr (json::is_vector_v<T>) {
    return T{sample<typename T::value_type>()};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    return 1;
  } else if constexpr (std::is_same_v<T, double>) {
    return 1.5;
  } else {
    static_assert(sizeof(T) == 0, "no sample for this type");
  }
}

// Anything other than one or list becomes an optional, so a further shape would need its own
// branch here.
template <class T, AnswerShape S>
using Answer = std::conditional_t<S == AnswerShape::one, T,
                                  std::conditional_t<S == AnswerShape::list, std::vector<T>, std::optional<T>>>;

// Reading into the typed answer comes first, so text that does not fit the type returns the
// reader's error and nothing is written.
template <class T, AnswerShape S>
Result<std::string> write_answer(std::string_view json) {
  auto value = read_text<Answer<T, S>>(json);
  if (!value) return std::unexpected(std::move(value.error()));
  return write_result(*value);
}

template <class T, AnswerShape S>
std::string sample_answer() {
  return write_result(Answer<T, S>(sample<Answer<T, S>>()));
}

// Commands with the same type and shape share the same two functions: accounts.add and
// accounts.signIn both point to the AccountView instances.
template <class T, AnswerShape S = AnswerShape::one>
ResultEntry entry(std::string_view command) {
  return {command, type_name<T>(), S, &write_answer<T, S>, &sample_answer<T, S>};
}

constexpr auto list = AnswerShape::list;
constexpr auto optional = AnswerShape::optional;

}  // namespace

// The local static is initialized once, even with concurrent first calls, and is not changed
// afterwards, so the returned span stays valid until program exit.
std::span<const ResultEntry> results() {
  static const std::vector<ResultEntry> table{
      // Mailbox and accounts.
      entry<SidebarView>("sidebar.get"),
      entry<ThreadRowView, list>("threads.list"),
      entry<ThreadRowView, list>("search.local"),
      entry<ThreadView>("thread.open"),
      entry<MessageBodyView>("message.body"),
      entry<AccountView, list>("accounts.list"),
      entry<AccountView>("accounts.add"),
      entry<AccountView>("accounts.signIn"),
      entry<AccountView>("accounts.addMicrosoft"),
      entry<AccountView>("accounts.signInMicrosoft"),
      entry<AccountView>("accounts.update"),
      entry<AccountSettingsView>("accounts.settings"),
      entry<ProviderPresetView, list>("accounts.presets"),
      entry<UndoToken>("triage.move"),
      entry<UndoToken>("triage.deleteForever"),
      // Compose, outbox and attachments.
      entry<ComposeDraft>("compose.start"),
      entry<ComposeDraft>("compose.open"),
      entry<ComposeDraft, optional>("compose.undoSend"),
      entry<SendResult>("compose.send"),
      entry<SendIssueView, list>("compose.checks"),
      entry<DraftAttachmentView>("compose.attach"),
      entry<OutboxItemView, list>("outbox.list"),
      entry<ComposeSettings>("settings.compose"),
      entry<IdentityView, list>("identities.list"),
      entry<TemplateView, list>("templates.list"),
      entry<Person, list>("contacts.search"),
      entry<AttachmentOpenResult>("attachment.open"),
      entry<std::string, optional>("attachment.saveAs"),
      entry<PrintView>("thread.print"),
      // Hygiene.
      entry<SilenceToken>("triage.mute"),
      entry<SilenceToken>("triage.block"),
      entry<SubscriptionView, list>("subscriptions.list"),
      entry<UnsubscribeOutcome>("subscriptions.unsubscribe"),
      entry<UndoToken, optional>("subscriptions.archiveAll"),
      entry<SubscriptionView, optional>("subscriptions.forThread"),
      entry<CategoryView, list>("categories.list"),
      entry<CategoryView>("categories.save"),
      entry<CategoryEditorView>("categories.editor"),
      entry<CategoryRemovalToken>("categories.remove"),
      entry<RuleView, list>("rules.list"),
      entry<RuleView>("rules.fromSender"),
      entry<RulePreview>("rules.preview"),
      entry<HygieneSettings>("settings.hygiene"),
      entry<WaitingToken>("waiting.stop"),
      entry<NotificationSenderToken>("senders.setNotifications"),
      entry<std::string, list>("senders.notifications"),
      // Detection, calendar and privacy.
      entry<DetectionsView>("thread.detections"),
      entry<CalendarAddResult>("calendar.add"),
      entry<InviteReplyResult>("invite.respond"),
      entry<PrivacyWeek>("privacy.week"),
      entry<RemoteImagesSettings>("settings.remoteImages"),
      entry<PictureFailuresView>("images.failures"),
      // Desktop and application.
      entry<DesktopView>("desktop.get"),
      entry<DesktopView>("desktop.set"),
      entry<DesktopView>("desktop.makeDefaultMailApp"),
      entry<UpdateState>("updates.check"),
      entry<AppInfoView>("app.info"),
      entry<AboutView>("app.about"),
      // Intelligence and assistants.
      entry<IntelligenceStatusView>("intelligence.status"),
      entry<IntelligenceStatusView>("intelligence.setSettings"),
      entry<IntelligenceStatusView>("cloud.connect"),
      entry<IntelligenceStatusView>("cloud.remove"),
      entry<IntelligenceStatusView>("cloud.setAccess"),
      entry<IntelligenceStatusView>("cloud.reloadModels"),
      entry<ThreadInsightsView, optional>("ai.insights"),
      entry<ThreadInsightsView, optional>("ai.summarize"),
      entry<RuleSuggestionView>("rules.suggest"),
      entry<IntelligenceReceiptView>("intelligence.receipt"),
      entry<TodayView>("today.get"),
      entry<BriefView>("today.writeBrief"),
      entry<MorningBriefSettings>("settings.morningBrief"),
      entry<ModelTestView>("intelligence.testServer"),
      entry<ModelTestView>("cloud.test"),
      entry<AskView>("ai.ask"),
      entry<std::string, list>("intelligence.serverModels"),
      entry<AssistantsView>("assistants.get"),
      entry<AssistantsView>("assistants.set"),
      entry<AssistantMarkView, optional>("assistants.mark"),
  };
  return table;
}

// Compares whole names, case included, and returns the first match, so a second entry for a
// command would never be found. The pointer refers into the static table and needs no freeing; it
// is null for a command without an entry, which callers must check.
const ResultEntry* find_result(std::string_view command) {
  for (const ResultEntry& e : results())
    if (e.command == command) return &e;
  return nullptr;
}

}  // namespace qm::api::records
