/*
 * Holds a command grammar, reads a command line against it and runs the actions found. Definitions
 * come first, since a word is recognised only if its flag or action is already known. Parsing
 * walks the words once, adds a context with its own copies of the action's flags for each action
 * word, and calls the arguments callbacks at the end. Dispatch then visits the contexts in order
 * and calls the action callbacks. The current context index ties these steps together: it decides
 * whose flags a lookup sees first, with the global flags as fallback, and whose help is printed.
 */
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <limits>
#include <locale>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "optera/error.hpp"
#include "optera/flag.hpp"

namespace Optera {

// Flag and action parser: one object describes a whole command grammar and, after parse,
// holds one context per action occurrence. Messages are fixed English texts on stdout.
class Optera {
 public:
  Optera() { init(); }
  ~Optera() = default;
  // Flag callbacks hold a pointer to the parser.
  Optera(const Optera&) = delete;
  Optera& operator=(const Optera&) = delete;
  Optera(Optera&&) = delete;
  Optera& operator=(Optera&&) = delete;

  // Sets the defaults and the built-in flags. The global context has to be pushed first, because
  // defineGlobalFlag writes into the front context.
  void init() {
    current_context_idx_ = 0;
    context_mgr_.push_back(std::make_unique<Context>());
    parsed_ok_ = false;
    app_name_.clear();
    help_banner_.clear();
    version_string_.clear();
    version_alias_.clear();
    help_column_width_ = 30;
    help_line_width_ = 80;

    defineGlobalFlag<bool>("h help", "Show this message", false);
    defineGlobalFlag<int>("vlevel", "", 0);
    defineGlobalFlag<bool>("verbose", "Set verbose output", false,
                           [this](bool&) { setFlag<int>("vlevel", 1); });
  }

  void setAppName(std::string name) { app_name_ = std::move(name); }
  void setHelpBanner(std::string banner) { help_banner_ = std::move(banner); }
  void setDelimiters(std::vector<std::string> delimiters) { delimiters_ = std::move(delimiters); }
  void setHelpColumnWidth(int width) { help_column_width_ = width; }
  void setHelpLineWidth(int width) { help_line_width_ = width; }

  // An alias V gives the names "version V". The flag serves the help text; parseFlag answers a
  // version request by name before it looks up any flag.
  void setVersion(std::string version, std::string alias) {
    version_string_ = std::move(version);
    version_alias_ = std::move(alias);
    std::string names = "version";
    if (!version_alias_.empty()) names += " " + version_alias_;
    defineGlobalFlag<bool>(std::move(names), "Display version information and quit", false);
  }

  // Every alias in names points to one Flag object, so a value set through one alias is seen
  // through the others. The type_identity_t keeps the callback out of template deduction, so a
  // lambda converts to it.
  template <FlagValue T>
  void defineGlobalFlag(std::string names, std::string description, T default_value,
                        std::type_identity_t<FlagCallback<T>> callback = {}) {
    auto flag = std::make_shared<Flag<T>>(names, std::move(description), std::move(default_value),
                                          std::move(callback));
    for (const auto& word : splitWords(names)) context_mgr_.front()->flags[word] = flag;
    if (names != "vlevel") help_flags_["global"].push_back(flag);
  }

  // Defining a name again replaces the earlier action together with its flags. The flags are added
  // afterwards with defineActionFlag.
  void defineAction(std::string name, int arity, bool chainable, std::string description,
                    std::string help_string, ActionCallback action_callback,
                    ArgumentsCallback arguments_callback = {}, bool varargs = false) {
    auto action = std::make_shared<Action>();
    action->name = name;
    action->description = std::move(description);
    action->arity = arity;
    action->action_callback = std::move(action_callback);
    action->arguments_callback = std::move(arguments_callback);
    action->help_string = std::move(help_string);
    action->chainable = chainable;
    action->varargs = varargs;
    actions_[std::move(name)] = std::move(action);
  }

  // The flag made here is a definition: parse copies it into the context of each occurrence, so
  // values from the command line do not change it. An action that has not been defined stops the
  // process.
  template <FlagValue T>
  void defineActionFlag(std::string action_name, std::string names, std::string description,
                        T default_value, std::type_identity_t<FlagCallback<T>> callback = {}) {
    auto flag = std::make_shared<Flag<T>>(names, std::move(description), std::move(default_value),
                                          std::move(callback));
    auto action = actions_.find(action_name);
    OPTERA_CHECK(action != actions_.end());
    for (const auto& word : splitWords(names)) action->second->flags[word] = flag;
    help_flags_[action_name].push_back(flag);
  }

  // Reads the words after argv[0] and returns at the first result other than Success, before
  // parsed_ok_ is set. With an action run of arity 1, "-vv run x" sets vlevel to 2 globally, adds
  // context 1 for run and stores x in its arguments. Refused values and arguments can also leave
  // as exceptions from the callbacks.
  ParseResult parse(int argc, const char* const* argv) {
    for (int pos = 1; pos < argc; ++pos) {
      const std::string_view word = argv[pos];
      if (isFlagWord(word)) {
        const ParseResult result = parseFlag(argc, argv, pos);
        if (result != ParseResult::Success) return result;
        continue;
      }
      if (isDelimiter(word)) continue;
      if (!isActionWord(word)) {
        std::cout << "Unknown action: " << word << '\n';
        return ParseResult::ParseError;
      }
      auto context = std::make_unique<Context>();
      // The flags must be in place before the arguments are read, since flags among them are
      // looked up in this context first.
      setContextFlags(*context, std::string(word));
      context->action = actions_.find(word)->second;
      context_mgr_.push_back(std::move(context));
      ++current_context_idx_;
      OPTERA_CHECK(static_cast<std::size_t>(current_context_idx_) == context_mgr_.size() - 1);
      const Action& action = *context_mgr_.back()->action;
      // The readers leave pos on the last word they used, and the loop's own step then moves on to
      // the next unread one.
      const ParseResult result =
          action.varargs ? readVarArguments(argc, argv, pos) : readFixedArguments(argc, argv, pos);
      if (result != ParseResult::Success) return result;
    }

    // Arguments callbacks wait until the whole line has been read, so a syntax error further right
    // is reported before any of them runs.
    for (const auto& context : context_mgr_) {
      if (!context->action || !context->action->arguments_callback) continue;
      try {
        context->action->arguments_callback(context->arguments);
      } catch (const action_validation_error&) {
        // Already in the wanted form; without this handler the next one would wrap its text a
        // second time.
        throw;
      } catch (const std::exception& e) {
        throw action_validation_error("failed to validate " + context->action->name +
                                      " argument - " + e.what());
      }
    }
    parsed_ok_ = true;
    return ParseResult::Success;
  }

  // Reads from the current context, which during dispatch is the running action's, then from the
  // global flags. The result is a copy. An unknown name throws undefined_flag_error, a wrong T
  // throws std::logic_error.
  template <FlagValue T>
  T getFlagValue(const std::string& name) const {
    const auto flag = lookup(current_context_idx_, name);
    if (!flag) throw undefined_flag_error("undefined flag: " + name);
    return typedFlag<T>(*flag, name).value;
  }

  template <FlagValue T>
  void setFlag(const std::string& name, T value) {
    const auto flag = lookup(current_context_idx_, name);
    if (!flag) throw undefined_flag_error("undefined flag: " + name);
    Flag<T>& typed = typedFlag<T>(*flag, name);
    if (typed.callback) {
      try {
        // The callback sees the value before it is stored and gets it by reference, so it may
        // alter what is kept, and an exception leaves the old value in place.
        typed.callback(value);
      } catch (const flag_validation_error&) {
        throw;
      } catch (const std::exception& e) {
        throw flag_validation_error("failed to validate '" + name + "' flag: " + e.what());
      }
    }
    typed.value = std::move(value);
  }

  // Read-only view of the parsed action occurrences in command-line order, for code that
  // reads flags of a given occurrence outside dispatch.
  std::size_t getActionCount() const {
    return static_cast<std::size_t>(std::count_if(
        context_mgr_.begin(), context_mgr_.end(),
        [](const std::unique_ptr<Context>& context) { return context->action != nullptr; }));
  }

  const std::string& getActionName(std::size_t occurrence) const {
    return context_mgr_[occurrenceIndex(occurrence)]->action->name;
  }

  // The flag as the occurrence's action callback would read it: the occurrence's own
  // flags first, then the global ones.
  template <FlagValue T>
  T getActionFlagValue(std::size_t occurrence, const std::string& name) const {
    const auto flag = lookup(static_cast<int>(occurrenceIndex(occurrence)), name);
    if (!flag) throw undefined_flag_error("undefined flag: " + name);
    return typedFlag<T>(*flag, name).value;
  }

  // Runs the action callbacks in command-line order and returns the first non-zero result, or 0.
  // Without a successful parse it returns 1 and calls nothing.
  int dispatch() {
    if (!parsed_ok_) return 1;
    current_context_idx_ = -1;
    if (getActionCount() == 0) {
      std::cout << "No action specified. See \"" << app_name_
                << " --help\" for available actions.\n";
      return 0;
    }
    int result = 0;
    for (std::size_t i = 0; i < context_mgr_.size(); ++i) {
      current_context_idx_ = static_cast<int>(i);
      const Context& context = *context_mgr_[i];
      if (!context.action) continue;
      const std::shared_ptr<Action> action = context.action;
      // After a failure the loop goes on only to report the actions it does not start. If the
      // first of three chainable actions returns 2, the other two are reported and 2 is returned.
      if (result != 0) {
        std::cout << "Not starting action '" << action->name
                  << "'. Previous action failed to complete successfully.\n";
      } else if (action->action_callback) {
        result = action->action_callback(context.arguments);
        current_context_idx_ = static_cast<int>(i);
      } else {
        std::cout << "No calback has been defined for action '" << action->name << "'.\n";
        result = 1;
      }
      // A non-chainable action ends the run even when it succeeded; later actions are left out
      // without affecting the result.
      if (!action->chainable) {
        if (i + 1 < context_mgr_.size() && context_mgr_[i + 1]->action) {
          std::cout << "Skipping the following actions; '" << action->name
                    << "' is not chainable.\n";
        }
        return result;
      }
    }
    return result;
  }

  // Prints help for the current context. As parse returns HelpRequested at once, "run --help"
  // leaves the index on run, while "--help run" leaves it on the global context and gives the
  // general text.
  void writeHelp() const {
    const Context& context = *context_mgr_[validIndex(current_context_idx_)
                                               ? static_cast<std::size_t>(current_context_idx_)
                                               : 0];
    if (context.action) {
      const Action& action = *context.action;
      if (action.help_string.empty()) {
        std::cout << "No specific help found for action :" << action.name << "\n\n";
        return;
      }
      std::cout << action.help_string;
      const auto flags = help_flags_.find(action.name);
      if (flags != help_flags_.end()) {
        std::cout << "\n  " << action.name << " specific flags:\n";
        for (const auto& flag : flags->second) writeFlagHelp(flag.get());
      }
      std::cout << "\n\n";
      return;
    }

    std::cout << help_banner_ << "\n\nGlobal options:";
    const auto flags = help_flags_.find("global");
    if (flags != help_flags_.end()) {
      for (const auto& flag : flags->second) writeFlagHelp(flag.get());
    }
    std::cout << "\n\nActions:\n";
    for (const auto& [name, action] : actions_) writeActionDescription(action.get());
    std::cout << "\nFor action specific help run \"" << app_name_ << " <action> --help\"\n\n";
  }

  void writeVersion() const { std::cout << version_string_; }

  // Gives each alias a line of its own and puts the description after the last one. The text
  // begins with a newline and ends without one, which leaves the closing break to the caller.
  void writeFlagHelp(const FlagBase* flag) const {
    if (flag->description == "<hidden>") return;
    std::string suffix;
    switch (getTypeOfFlag(flag)) {
      case FlagType::BoolFlag:
        break;
      case FlagType::TextFlag:
        suffix = " <str>";
        break;
      case FlagType::IntegerFlag:
        suffix = " <int>";
        break;
      case FlagType::DoubleFlag:
        suffix = " <float>";
        break;
      case FlagType::TextListFlag:
        suffix = " <str>...";
        break;
    }

    std::string block;
    std::size_t last_length = 0;
    for (const auto& word : splitWords(flag->names)) {
      block += '\n';
      // The extra blank before a single dash lines the names up: "   -h" and "  --help" both start
      // their name in the fifth column.
      block += padField((word.size() == 1 ? "   -" : "  --") + word + suffix);
      last_length = word.size();
    }
    if (static_cast<long long>(last_length) + 6 > help_column_width_) {
      block += '\n';
      block += blankField();
    }
    const auto lines = wrapText(flag->description, help_line_width_ - help_column_width_);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) {
        block += '\n';
        block += blankField();
      }
      block += lines[i];
    }
    std::cout << block;
  }

  void writeActionDescription(const Action* action) const {
    std::cout << padField("  " + action->name);
    // The name has two leading blanks and wants two after it: with a width of 30, 26 letters still
    // fit and 27 move the description to the next line.
    if (static_cast<long long>(action->name.size()) + 4 > help_column_width_) {
      std::cout << '\n' << blankField();
    }
    const auto lines = wrapText(action->description, help_line_width_ - help_column_width_);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) std::cout << blankField();
      std::cout << padField(lines[i]) << '\n';
    }
  }

  // Lengths are counted in bytes.
  static std::vector<std::string> wrapText(const std::string& text, int width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t start = 0;
    while (true) {
      const std::size_t blank = text.find(' ', start);
      const std::string_view word = std::string_view(text).substr(
          start, blank == std::string::npos ? std::string::npos : blank - start);
      // The joining blank is not counted, so a line can be exactly width long: at width 10, words
      // of 4 and 5 bytes share a line and two of 5 do not. A longer word is kept whole on a line
      // of its own.
      if (static_cast<long long>(line.size() + word.size()) >= width) {
        lines.push_back(std::move(line));
        line = std::string(word);
      } else {
        if (!line.empty()) line += ' ';
        line += word;
      }
      if (blank == std::string::npos) break;
      start = blank + 1;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
  }

 private:
  static bool isFlagWord(std::string_view word) { return !word.empty() && word.front() == '-'; }

  bool isDelimiter(std::string_view word) const {
    return std::find(delimiters_.begin(), delimiters_.end(), word) != delimiters_.end();
  }

  bool isActionWord(std::string_view word) const { return actions_.find(word) != actions_.end(); }

  static std::vector<std::string> splitWords(std::string_view text) {
    static constexpr std::string_view kSpace = " \t\n\v\f\r";
    std::vector<std::string> words;
    std::size_t start = text.find_first_not_of(kSpace);
    while (start != std::string_view::npos) {
      const std::size_t end = text.find_first_of(kSpace, start);
      words.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
      start = text.find_first_not_of(kSpace, end);
    }
    return words;
  }

  bool validIndex(int index) const {
    return index >= 0 && static_cast<std::size_t>(index) < context_mgr_.size();
  }

  // The context's own flags first, then the global ones; an index outside the contexts
  // (-1 after a dispatch without action) reads the global flags only.
  std::shared_ptr<FlagBase> lookup(int context_idx, const std::string& name) const {
    if (validIndex(context_idx)) {
      const FlagMap& flags = context_mgr_[static_cast<std::size_t>(context_idx)]->flags;
      const auto found = flags.find(name);
      if (found != flags.end()) return found->second;
    }
    const FlagMap& global = context_mgr_.front()->flags;
    const auto found = global.find(name);
    return found == global.end() ? nullptr : found->second;
  }

  // T must be the very type the flag was defined with. The error is a std::logic_error, outside
  // the optera_error family, so a handler for the parser's errors does not catch it.
  template <FlagValue T>
  static Flag<T>& typedFlag(FlagBase& flag, const std::string& name) {
    auto* typed = dynamic_cast<Flag<T>*>(&flag);
    if (typed == nullptr) throw std::logic_error("flag '" + name + "' holds another type");
    return *typed;
  }

  // Turns a count of actions into an index of context_mgr_. After parse, occurrence 0 is index 1,
  // since the global context in front has no action. An occurrence past the end stops the process.
  std::size_t occurrenceIndex(std::size_t occurrence) const {
    for (std::size_t i = 0; i < context_mgr_.size(); ++i) {
      if (!context_mgr_[i]->action) continue;
      if (occurrence == 0) return i;
      --occurrence;
    }
    detail::checkFailed("occurrence < getActionCount()", __FILE__, __LINE__);
  }

  std::string blankField() const {
    return std::string(static_cast<std::size_t>(std::max(help_column_width_, 0)), ' ');
  }

  // Left-aligned in the name column; a longer text is written whole.
  std::string padField(std::string text) const {
    const auto width = static_cast<std::size_t>(std::max(help_column_width_, 0));
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
  }

  // Takes exactly arity words for the context added last. Flags in between are parsed and do not
  // count, so with arity 2 "a -v b" gives a and b. With arity 0 nothing is read, and flags that
  // follow are left to parse.
  ParseResult readFixedArguments(int argc, const char* const* argv, int& pos) {
    Context& context = *context_mgr_.back();
    const Action& action = *context.action;
    int missing = action.arity;
    while (missing > 0) {
      ++pos;
      if (pos >= argc) {
        std::cout << "Expected " << action.arity << " parameters for action " << action.name
                  << ". Only read " << action.arity - missing << ".\n";
        return ParseResult::ParseError;
      }
      const std::string_view word = argv[pos];
      if (isFlagWord(word)) {
        const ParseResult result = parseFlag(argc, argv, pos);
        if (result != ParseResult::Success) return result;
      } else if (isActionWord(word)) {
        std::cout << "Expected parameter for action: " << action.name << ". Found action: " << word
                  << '\n';
        return ParseResult::ParseError;
      } else if (isDelimiter(word)) {
        std::cout << "Expected parameter for action: " << action.name
                  << ". Found delimiter: " << word << '\n';
        return ParseResult::ParseError;
      } else {
        context.arguments.emplace_back(word);
        --missing;
      }
    }
    return ParseResult::Success;
  }

  // The word right after the action word is always taken; further words by look-ahead
  // until a delimiter or an action word.
  ParseResult readVarArguments(int argc, const char* const* argv, int& pos) {
    Context& context = *context_mgr_.back();
    const Action& action = *context.action;
    int missing = action.arity;
    while (pos + 1 < argc) {
      ++pos;
      const std::string_view word = argv[pos];
      if (isFlagWord(word)) {
        const ParseResult result = parseFlag(argc, argv, pos);
        if (result != ParseResult::Success) return result;
      } else {
        context.arguments.emplace_back(word);
        --missing;
      }
      // parseFlag may have moved pos as well, so the bound is checked again before argv is read
      // one word ahead.
      if (pos + 1 >= argc) break;
      const std::string_view next = argv[pos + 1];
      if (isDelimiter(next) || isActionWord(next)) break;
    }
    // Words beyond arity drive missing below zero, which is allowed. With arity 2 and one word it
    // stays at 1, and the message says 1 was read.
    if (missing > 0) {
      std::cout << "Expected at least " << action.arity << " parameters for action " << action.name
                << ". Only read " << action.arity - missing << ".\n";
      return ParseResult::ParseError;
    }
    return ParseResult::Success;
  }

  bool isListValue(std::string_view word) const {
    return !isFlagWord(word) && !isDelimiter(word) && !isActionWord(word);
  }

  // Reads the flag at pos and moves pos over any value words taken from argv. One dash or two mean
  // the same, and an inline value starts after the first equals sign: "--a=b=c" gives the name a
  // and the value b=c.
  ParseResult parseFlag(int argc, const char* const* argv, int& pos) {
    std::string_view text = argv[pos];
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);

    const std::size_t equals = text.find('=');
    const std::string name(text.substr(0, equals));
    std::optional<std::string> inline_value;
    if (equals != std::string_view::npos) inline_value = std::string(text.substr(equals + 1));

    if (!name.empty() && name.find_first_not_of('v') == std::string::npos) {
      // verbose goes first because its callback sets vlevel to 1; in the other order "-vvv" would
      // end at 1 instead of 3. This is handled before the lookup, so a flag named with v's alone
      // is not reached.
      setFlag<bool>("verbose", true);
      setFlag<int>("vlevel", static_cast<int>(std::min<std::size_t>(
                                 name.size(), std::numeric_limits<int>::max())));
      return ParseResult::Success;
    }
    if (name == "help" || name == "h") return ParseResult::HelpRequested;
    // An empty alias names no flag: a bare "-" or "--" is not a version request.
    if (name == "version" || (!version_alias_.empty() && name == version_alias_)) {
      return ParseResult::VersionRequested;
    }

    const auto flag = lookup(current_context_idx_, name);
    if (!flag) {
      std::cout << "Unknown flag: " << name << '\n';
      return ParseResult::ParseError;
    }
    const FlagType type = getTypeOfFlag(flag.get());

    if (type == FlagType::TextListFlag) {
      // Takes words as far as isListValue allows, including those meant as positional arguments.
      // The new list replaces an earlier one rather than extending it.
      std::vector<std::string> values;
      while (pos + 1 < argc && isListValue(argv[pos + 1])) values.emplace_back(argv[++pos]);
      if (values.empty()) {
        std::cout << "Missing values for flag: " << name << '\n';
        return ParseResult::ParseError;
      }
      setFlag<std::vector<std::string>>(name, std::move(values));
      return ParseResult::Success;
    }

    std::string value;
    if (inline_value) {
      value = std::move(*inline_value);
    } else if (type != FlagType::BoolFlag) {
      // The next word is taken whatever it looks like, so "--count -5" works. A bool flag does not
      // take it: after "--force false" the word false is read as an action or an argument.
      ++pos;
      if (pos < argc) value = argv[pos];
    }

    if (type == FlagType::BoolFlag) {
      if (value.empty() || value == "true") {
        setFlag<bool>(name, true);
      } else if (value == "false") {
        setFlag<bool>(name, false);
      } else {
        std::cout << "Flag '" << name << "' expects a value of 'true' or 'false'\n";
        return ParseResult::ParseError;
      }
      return ParseResult::Success;
    }

    // An empty word counts as missing, so a text flag cannot be set to an empty string from the
    // command line.
    if (value.empty()) {
      std::cout << "Missing value for flag: " << name << '\n';
      return ParseResult::ParseError;
    }
    switch (type) {
      case FlagType::TextFlag:
        setFlag<std::string>(name, std::move(value));
        return ParseResult::Success;
      case FlagType::IntegerFlag: {
        const auto number = toInteger(value);
        if (!number) {
          std::cout << "Flag '" << name << "' expects a value of type integer\n";
          return ParseResult::BadFlagValue;
        }
        setFlag<int>(name, *number);
        return ParseResult::Success;
      }
      case FlagType::DoubleFlag: {
        const auto number = toDouble(value);
        if (!number) {
          std::cout << "Flag '" << name << "' expects a value of type double\n";
          return ParseResult::BadFlagValue;
        }
        setFlag<double>(name, *number);
        return ParseResult::Success;
      }
      default:
        std::cout << name << " is not of a valid flag type.\n";
        return ParseResult::ParseError;
    }
  }

  // An optional '-' and decimal digits. A value beyond the flag's 32 bits is refused rather
  // than narrowed.
  static std::optional<int> toInteger(std::string_view value) {
    const std::string_view digits = value.substr(value.starts_with('-') ? 1U : 0U);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    std::int64_t wide = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), wide);
    if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
    // 2147483648 fits into 64 bits and is refused here; a number too large even for those has
    // already failed in from_chars.
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
      return std::nullopt;
    }
    return static_cast<int>(wide);
  }

  // The unsigned text must read completely as a number in the classic locale; the signed
  // text is then converted independently of the process locale, range errors refused.
  static std::optional<double> toDouble(const std::string& value) {
    // The probe rejects trailing text: "1.5x" reads 1.5 and then finds x instead of the end.
    std::istringstream probe(value.substr(value.starts_with('-') ? 1U : 0U));
    probe.imbue(std::locale::classic());
    double ignored = 0;
    if (!(probe >> ignored) || probe.peek() != std::char_traits<char>::eof()) return std::nullopt;

    std::string_view text = value;
    // The stream skips leading blanks and from_chars does not, so they are removed by hand.
    const auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    // from_chars would accept a second minus, and "--5" would turn into 5.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    double number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -number : number;
  }

  // Gives the context its own copies, so a repeated action starts again from the defined defaults.
  // For the names "n nodes" the entry n copies the flag and files it under both words; the entry
  // nodes is then skipped, so both aliases share one object.
  void setContextFlags(Context& context, const std::string& action_name) {
    const Action& action = *actions_.find(action_name)->second;
    for (const auto& [alias, definition] : action.flags) {
      if (context.flags.count(alias) != 0) continue;
      const std::shared_ptr<FlagBase> copy = copyFlag(*definition);
      context.flags[alias] = copy;
      for (const auto& word : splitWords(copy->names)) context.flags[word] = copy;
    }
  }

  static std::shared_ptr<FlagBase> copyFlag(const FlagBase& definition) {
    switch (getTypeOfFlag(&definition)) {
      case FlagType::BoolFlag:
        return std::make_shared<Flag<bool>>(dynamic_cast<const Flag<bool>&>(definition));
      case FlagType::IntegerFlag:
        return std::make_shared<Flag<int>>(dynamic_cast<const Flag<int>&>(definition));
      case FlagType::DoubleFlag:
        return std::make_shared<Flag<double>>(dynamic_cast<const Flag<double>&>(definition));
      case FlagType::TextFlag:
        return std::make_shared<Flag<std::string>>(
            dynamic_cast<const Flag<std::string>&>(definition));
      case FlagType::TextListFlag:
        return std::make_shared<Flag<std::vector<std::string>>>(
            dynamic_cast<const Flag<std::vector<std::string>>&>(definition));
    }
    detail::checkFailed("flag of a known type", __FILE__, __LINE__);
  }

  // Context that lookups read first: the last one added during parse, the running one during
  // dispatch.
  int current_context_idx_ = 0;
  std::vector<std::unique_ptr<Context>> context_mgr_;
  std::map<std::string, std::shared_ptr<Action>, std::less<>> actions_;
  // Definitions by action name, with the global flags under "global". For global flags these are
  // the live objects, for actions the originals of the copies.
  std::map<std::string, std::vector<std::shared_ptr<FlagBase>>, std::less<>> help_flags_;
  // Set at the very end of parse, after the arguments callbacks; dispatch refuses to run without
  // it.
  bool parsed_ok_ = false;
  std::vector<std::string> delimiters_;
  std::string app_name_;
  std::string help_banner_;
  std::string version_string_;
  std::string version_alias_;
  int help_column_width_ = 30;
  int help_line_width_ = 80;
};

}  // namespace Optera
