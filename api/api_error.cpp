/*
 * Writes an ApiError as debug text or as JSON, and builds the shared errors that carry no help.
 */
#include "api/api_error.hpp"

#include "core/json_writer.hpp"

namespace qm::api {

std::string debug_text(const ApiError& error) {
  // The JSON writer does the quoting, so quotes and line breaks in the message come out escaped.
  core::json::Writer quote;
  quote.string(error.message);
  std::string text = "ApiError { message: " + quote.take() + ", help: ";
  if (error.help) {
    core::json::Writer help;
    help.string(*error.help);
    text += "Some(" + help.take() + ")";
  } else {
    text += "None";
  }
  return text + " }";
}

std::string to_json(const ApiError& error) {
  core::json::Writer w;
  w.begin_object();
  w.key("message");
  w.string(error.message);
  // The key is written even without help, with null as its value.
  w.key("help");
  if (error.help)
    w.string(*error.help);
  else
    w.null();
  w.end_object();
  return w.take();
}

ApiError not_ready_error() { return ApiError::plain(std::string(not_ready_text)); }

ApiError store_error_to_api_error(const store::StoreError& error) {
  return ApiError::plain(store::read_failure_text(error));
}

}  // namespace qm::api
