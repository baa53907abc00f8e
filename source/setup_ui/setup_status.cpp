#include "setup_ui/setup_status.hpp"

#include <limits>

#include "foundation/json_read.hpp"
#include "platform/text.hpp"

namespace tarvo {

setupPublicStatus setupDefaultStatus() {
  setupPublicStatus status;
  status.Stage = 1;
  status.Phase = "running";
  return status;
}

std::string encodeSetupStatus(const setupPublicStatus& status) {
  json::OrderedJson document = {
      {"updated_utc", status.UpdatedUTC},
      {"message", status.Message},
      {"node_id", status.NodeID},
      {"masked_email", status.MaskedEmail},
      {"wallet_state", status.WalletState},
      {"stage", status.Stage},
      {"phase", status.Phase},
      {"history", status.History},
  };
  return json::indented(document);
}

namespace {

enum class StatusField {
  none,
  updatedUTC,
  message,
  nodeID,
  maskedEmail,
  walletState,
  stage,
  phase,
  history
};

StatusField fieldNamed(std::string_view key) {
  static constexpr std::pair<std::string_view, StatusField> fields[] = {
      {"updated_utc", StatusField::updatedUTC},
      {"message", StatusField::message},
      {"node_id", StatusField::nodeID},
      {"masked_email", StatusField::maskedEmail},
      {"wallet_state", StatusField::walletState},
      {"stage", StatusField::stage},
      {"phase", StatusField::phase},
      {"history", StatusField::history},
  };
  for (const auto& [name, field] : fields) {
    if (equalFold(key, name)) return field;
  }
  return StatusField::none;
}

// Decodes event by event rather than from a parsed tree, so that a document
// that breaks off (a damaged disk block, a foreign writer) still yields what
// came before the break: the stage above all, which must never fall back.
struct StatusEvents {
  using Json = json::Json;

  explicit StatusEvents(setupPublicStatus& into) : status(into) {}

  setupPublicStatus& status;
  int depth = 0;  // containers open around the next value
  bool rootIsObject = false;
  StatusField field = StatusField::none;  // the member whose value comes next
  bool inHistory = false;                 // inside the history array (depth 2)
  bool typeError = false;
  std::string syntaxError;

  std::string* textField() {
    switch (field) {
      case StatusField::updatedUTC:
        return &status.UpdatedUTC;
      case StatusField::message:
        return &status.Message;
      case StatusField::nodeID:
        return &status.NodeID;
      case StatusField::maskedEmail:
        return &status.MaskedEmail;
      case StatusField::walletState:
        return &status.WalletState;
      case StatusField::phase:
        return &status.Phase;
      default:
        return nullptr;
    }
  }

  // Where a value lands, by where it stands.
  bool atMember() const { return depth == 1 && rootIsObject; }
  bool atHistoryItem() const { return depth == 2 && inHistory; }

  // A value of a type that its place does not take. Inside unknown members
  // nothing is out of place; a history item of another type stays as an
  // empty line, so the lines after it keep their places.
  void misplaced() {
    if (depth == 0 || (atMember() && field != StatusField::none)) typeError = true;
    if (atHistoryItem()) {
      typeError = true;
      status.History.emplace_back();
    }
  }

  bool null() {
    if (atHistoryItem()) status.History.emplace_back();
    return true;
  }
  bool boolean(bool) {
    misplaced();
    return true;
  }
  bool integer(std::int64_t value) {
    if (atMember() && field == StatusField::stage) {
      status.Stage = value;
    } else {
      misplaced();
    }
    return true;
  }
  bool number_integer(std::int64_t value) { return integer(value); }
  bool number_unsigned(std::uint64_t value) {
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      misplaced();
      return true;
    }
    return integer(static_cast<std::int64_t>(value));
  }
  bool number_float(double, const std::string&) {
    misplaced();
    return true;
  }
  bool string(std::string& value) {
    if (atMember() && textField() != nullptr) {
      *textField() = std::move(value);
    } else if (atHistoryItem()) {
      status.History.push_back(std::move(value));
    } else {
      misplaced();
    }
    return true;
  }
  bool binary(Json::binary_t&) {
    misplaced();
    return true;
  }
  bool start_object(std::size_t) {
    if (depth == 0) {
      rootIsObject = true;
    } else {
      misplaced();
    }
    ++depth;
    return true;
  }
  bool key(std::string& name) {
    if (depth == 1) field = fieldNamed(name);
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) {
    if (atMember() && field == StatusField::history) {
      status.History.clear();
      inHistory = true;
    } else {
      misplaced();
    }
    ++depth;
    return true;
  }
  bool end_array() {
    --depth;
    if (depth == 1) inHistory = false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    syntaxError = error.what();
    return false;
  }
};

}  // namespace

Status decodeSetupStatus(std::string_view bytes, setupPublicStatus& status) {
  StatusEvents events{status};
  bool parsed = json::Json::sax_parse(bytes, &events);
  if (!parsed) {
    return fail("setup status is not valid JSON: " + events.syntaxError, ErrorKind::invalidData);
  }
  if (!events.rootIsObject || events.typeError) {
    return fail("setup status has a value of the wrong type", ErrorKind::invalidData);
  }
  return {};
}

}  // namespace tarvo
