// The seven tools an outside assistant is offered: names, titles, descriptions addressed to the
// assistant, input schemas and annotations.
#include "mcp/dispatcher.hpp"

namespace qm::mcp {

namespace {

// A braced list whose elements are all pairs that start with a string becomes a JSON object, which
// is what the literals here rely on.
json text_property(std::string_view description) { return {{"type", "string"}, {"description", description}}; }

json list_property(std::string_view description) {
  // The doubled braces around the inner type matter: they make `items` an object with one entry,
  // where a single pair would become an array of two strings.
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

}  // namespace

// The lower bound is fixed at 1, so 0 is out of range for every argument described this way; a
// caller chooses just the upper bound.
json integer_property(std::string_view description, std::uint64_t maximum) {
  return {{"type", "integer"}, {"description", description}, {"minimum", 1}, {"maximum", maximum}};
}

// Builds one entry of the tool list. The single flag read_only sets two hints, so a reading tool
// is also announced as idempotent, and save_draft, the one tool that passes false, as neither.
json tool_schema(std::string_view name, std::string_view title, std::string_view description, bool read_only,
                 const json& properties, const std::vector<std::string>& required) {
  // Closes the object, so a misspelled argument name doesn't fit the schema.
  json schema = {{"type", "object"}, {"additionalProperties", false}};
  // Empty parts are left out rather than written as empty members. For list_accounts that leaves
  // only the type and additionalProperties.
  if (properties.is_object() && !properties.empty()) schema["properties"] = properties;
  if (!required.empty()) schema["required"] = required;
  return {{"name", name},
          {"title", title},
          {"description", description},
          {"inputSchema", std::move(schema)},
          {"annotations",
           {{"readOnlyHint", read_only},
            {"destructiveHint", false},
            {"idempotentHint", read_only},
            {"openWorldHint", false}}}};
}

// Builds the list afresh at each call; make_bridge_context stores the result in the context. The
// order here is the order tools/list gives, and dispatch_request accepts only names found in the
// list, so renaming a tool here makes it refuse the old name.
std::vector<json> tool_catalogue() {
  const json none = json::object();
  std::vector<json> tools;
  tools.push_back(tool_schema("list_accounts", "List accounts",
                              "The mail accounts the user allows assistants to read: their ids, names and addresses.",
                              true, none, {}));
  // Limits on an argument stand twice, in the words for the assistant and in the schema's maximum,
  // and have to be changed together. dispatch_request doesn't read the schemas; it passes the
  // arguments on as they came.
  tools.push_back(tool_schema(
      "search_mail", "Search mail",
      "Searches mail, newest first. Takes words and from:, to:, subject:, has:attachment, is:unread, before: and "
      "after:. Returns thread ids to pass to read_conversation. Trash, Junk, suspected phishing and spam are never "
      "searched, and in: isn't available.",
      true,
      {{"query", text_property("What to look for, up to 500 characters.")},
       {"account_id", text_property("Only this account, from list_accounts.")},
       {"limit", integer_property("How many conversations. 20 unless asked, 50 at most.", 50)}},
      {"query"}));
  // The cap of 20 messages stands only in the words because no argument sets it, whereas the
  // 20,000 characters are also the maximum of max_chars.
  tools.push_back(tool_schema(
      "read_conversation", "Read a conversation",
      "The text of a conversation's newest 20 messages, with attachment names only. Doesn't mark it read.", true,
      {{"thread_id", text_property("From search_mail, get_today, list_waiting_on or list_deadlines.")},
       {"max_chars", integer_property("How much text in all. 8,000 unless asked, 20,000 at most.", 20000)}},
      {"thread_id"}));
  // What get_today returns: the sections of the Today view (replies owed, mail the user waits
  // on, deadlines); meetings, travel, parcels and a written summary are never part of it.
  tools.push_back(tool_schema("get_today", "Get today",
                              "What needs the user today: replies they owe, mail they're waiting on and deadlines.",
                              true, none, {}));
  // The list comes newest first, so the description says so.
  tools.push_back(tool_schema(
      "list_waiting_on", "List Waiting On",
      "Conversations where the user asked something and is waiting for an answer, newest first as Quillmarch "
      "lists them.",
      true, {{"limit", integer_property("How many. 20 unless asked, 50 at most.", 50)}}, {}));
  // As worded, `days` counts today, so 1 means today alone and 7 reaches six days ahead.
  tools.push_back(tool_schema("list_deadlines", "List deadlines", "Deadlines Quillmarch found in mail, soonest first.",
                              true,
                              {{"days", integer_property(
                                            "How many days ahead, today included. 7 unless asked, 30 at most.", 30)}},
                              {}));
  // `to` is required even when reply_to_thread_id makes the draft a reply; cc, the thread and the
  // account may be left out.
  tools.push_back(tool_schema(
      "save_draft", "Save a draft",
      "Saves a plain-text draft for the user to check in Quillmarch. It never sends: only the user can, after "
      "reading it. It's marked as written by an assistant.",
      false,
      {{"to", list_property("Addresses, as a@b.c or Name <a@b.c>.")},
       {"cc", list_property("Addresses to copy.")},
       {"subject", text_property("Up to 500 characters.")},
       {"body", text_property("Plain text, up to 20,000 characters. The user's signature follows it.")},
       {"reply_to_thread_id", text_property("Makes it a reply in this conversation.")},
       {"account_id", text_property("The account to write from, from list_accounts. A reply uses its conversation's.")}},
      {"to", "subject", "body"}));
  return tools;
}

}  // namespace qm::mcp
