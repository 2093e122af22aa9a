/*
 * Implements the dialog module. message shows a message box and answers with the pressed button's
 * name; open and save show a file chooser and answer with the chosen path or paths. While a dialog
 * is up, an OpenDialog holds a slot in the shared OpenDialogs, which refuses dialogs past the
 * per-window or overall limit. Every chosen path is recorded in PickedPaths under the window's
 * label, which the image module consults before reading a file; drop_window forgets one window's
 * choices.
 */
#include "shell/page_api/dialog_api.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "shell/app.hpp"
#include "shell/bridge/command_table.hpp"

namespace tolm::shell {

void PickedPaths::add(const std::string& label, const std::filesystem::path& path) {
  std::error_code error;
  // The path is resolved outside the lock and kept in canonical form, so the component-wise check
  // in allows matches the canonical paths that readers pass. If resolution fails, the path is
  // stored as given.
  auto canonical = std::filesystem::weakly_canonical(path, error);
  std::lock_guard lock(mutex_);
  picked_[label].insert(error ? path : canonical);
}

bool PickedPaths::allows(const std::string& label, const std::filesystem::path& file) const {
  std::lock_guard lock(mutex_);
  const auto it = picked_.find(label);
  if (it == picked_.end()) return false;
  for (const auto& picked : it->second) {
    // A picked folder /home/u/pics allows /home/u/pics/a.png but not /home/u/pics2/a.png, because
    // the comparison is by component; a picked file allows only itself.
    const auto [picked_end, file_end] =
        std::mismatch(picked.begin(), picked.end(), file.begin(), file.end());
    if (picked_end == picked.end()) return true;
  }
  return false;
}

void PickedPaths::drop_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  picked_.erase(label);
}

bool OpenDialogs::open(const std::string& label) {
  std::lock_guard lock(mutex_);
  int& held = by_window_[label];
  // With the limits at 2 and 8, a third dialog in one window is refused, and so is a ninth across
  // all windows.
  if (held >= kMaxWindowDialogs || total_ >= kMaxOpenDialogs) return false;
  ++held;
  ++total_;
  return true;
}

void OpenDialogs::close(const std::string& label) {
  std::lock_guard lock(mutex_);
  // close must follow a successful open for that label. The entry is erased when it reaches zero,
  // so the map holds only windows that have dialogs open.
  if (--by_window_[label] <= 0) by_window_.erase(label);
  --total_;
}

namespace {

// One dialog of a window, counted while it is open.
class OpenDialog {
 public:
  // Counts the dialog only if the counter admits it, so the destructor closes only what was
  // opened; check turns a refusal into the error the page sees.
  OpenDialog(App& app, std::string label)
      : dialogs_(app.states.obtain<OpenDialogs>()), label_(std::move(label)) {
    opened_ = dialogs_.open(label_);
  }
  ~OpenDialog() {
    if (opened_) dialogs_.close(label_);
  }
  OpenDialog(const OpenDialog&) = delete;
  OpenDialog& operator=(const OpenDialog&) = delete;
  Status check() const {
    if (!opened_) return fail("Слишком много открытых диалогов");
    return {};
  }

 private:
  OpenDialogs& dialogs_;
  std::string label_;
  bool opened_ = false;
};

// An absent argument yields the fallback. A present one must equal one of the table's texts
// exactly; otherwise the error names both the argument and its value.
template <class E, std::size_t N>
Result<E> choice(const ArgReader& args, std::string_view name,
                 const std::array<std::pair<std::string_view, E>, N>& table, E fallback) {
  TOLM_TRY(value, args.optional_text(name));
  if (!*value) return fallback;
  for (const auto& [text, item] : table) {
    if (text == **value) return item;
  }
  return fail("Недопустимое значение {}: {}", name, **value);
}

Result<platform::Dialogs*> dialogs_of(App& app) {
  auto* state = app.states.find<DialogsState>();
  // Fails when no DialogsState was handed over, or when its dialogs pointer is empty.
  if (state == nullptr || !state->dialogs) return fail("Диалоги недоступны");
  return state->dialogs.get();
}

std::string_view button_text(platform::DialogButton button) {
  switch (button) {
    case platform::DialogButton::ok:
      return "Ok";
    case platform::DialogButton::cancel:
      return "Cancel";
    case platform::DialogButton::yes:
      return "Yes";
    case platform::DialogButton::no:
      return "No";
  }
  // A value outside the four enumerators answers "Cancel".
  return "Cancel";
}

Answer message_body(App& app, const CommandCall& call) {
  using platform::MessageButtons;
  using platform::MessageKind;
  static constexpr std::array<std::pair<std::string_view, MessageKind>, 3> kKinds = {
      {{"info", MessageKind::info},
       {"warning", MessageKind::warning},
       {"error", MessageKind::error}}};
  static constexpr std::array<std::pair<std::string_view, MessageButtons>, 4> kButtons = {
      {{"Ok", MessageButtons::ok},
       {"OkCancel", MessageButtons::ok_cancel},
       {"YesNo", MessageButtons::yes_no},
       {"YesNoCancel", MessageButtons::yes_no_cancel}}};
  platform::MessageDialogSpec spec;
  spec.parent = call.label;
  TOLM_TRY(message, call.args.text("message"));
  spec.message = std::move(*message);
  TOLM_TRY(title, call.args.optional_text("title"));
  spec.title = title->value_or("");
  TOLM_TRY(kind, choice(call.args, "kind", kKinds, MessageKind::info));
  spec.kind = *kind;
  TOLM_TRY(chosen, choice(call.args, "buttons", kButtons, MessageButtons::ok));
  spec.buttons = *chosen;
  // Each of the four button labels is assigned whether or not the page gave it.
  for (auto [name, label] :
       {std::pair{"okLabel", &spec.ok_label}, std::pair{"cancelLabel", &spec.cancel_label},
        std::pair{"yesLabel", &spec.yes_label}, std::pair{"noLabel", &spec.no_label}}) {
    TOLM_TRY(text, call.args.optional_text(name));
    *label = std::move(*text);
  }
  // All arguments are parsed before a slot is taken, so a malformed call never counts as an open
  // dialog; the slot stays held until the message call returns.
  TOLM_TRY(dialogs, dialogs_of(app));
  const OpenDialog open(app, call.label);
  TOLM_CHECK(open.check());
  TOLM_TRY(pressed, (*dialogs)->message(spec));
  return base::Json(button_text(*pressed));
}

// Absent filters give an empty list. Each entry must be an object with name and extensions, read
// through its own ArgReader, and the first bad entry fails the whole call.
Result<std::vector<platform::FileFilter>> filters_of(const CommandCall& call) {
  std::vector<platform::FileFilter> filters;
  TOLM_TRY(value, call.args.optional_json("filters"));
  if (!*value) return filters;
  if (!(*value)->is_array()) return fail("Недопустимое значение filters: ожидался массив");
  for (const auto& entry : **value) {
    const ArgReader filter(call.key, entry);
    TOLM_TRY(name, filter.text("name"));
    TOLM_TRY(extensions, filter.text_list("extensions"));
    filters.push_back({std::move(*name), std::move(*extensions)});
  }
  return filters;
}

Result<platform::FileDialogSpec> file_spec(const CommandCall& call, bool save) {
  platform::FileDialogSpec spec;
  spec.parent = call.label;
  spec.save = save;
  TOLM_TRY(title, call.args.optional_text("title"));
  spec.title = title->value_or("");
  TOLM_TRY(path, call.args.optional_path("defaultPath"));
  if (*path) spec.default_path = std::filesystem::path(**path);
  TOLM_TRY(filters, filters_of(call));
  spec.filters = std::move(*filters);
  TOLM_TRY(create, call.args.optional_boolean("canCreateDirectories"));
  // canCreateDirectories defaults to true; in save mode, multiple and directory are not read and
  // keep the spec's defaults.
  spec.can_create_directories = create->value_or(true);
  if (!save) {
    TOLM_TRY(multiple, call.args.optional_boolean("multiple"));
    spec.multiple = multiple->value_or(false);
    TOLM_TRY(directory, call.args.optional_boolean("directory"));
    spec.directory = directory->value_or(false);
  }
  return spec;
}

Answer choose(App& app, const CommandCall& call, bool save) {
  TOLM_TRY(spec, file_spec(call, save));
  TOLM_TRY(dialogs, dialogs_of(app));
  // The lambda scopes the OpenDialog to the chooser call alone, so the slot is freed before the
  // chosen paths are recorded.
  TOLM_TRY(chosen, [&]() -> Result<std::vector<std::filesystem::path>> {
    const OpenDialog open(app, call.label);
    TOLM_CHECK(open.check());
    return (*dialogs)->choose(*spec);
  }());
  // An empty result, as when the user cancels, answers null and records nothing.
  if (chosen->empty()) return base::Json(nullptr);
  auto& picked = app.states.obtain<PickedPaths>();
  base::Json paths = base::Json::array();
  for (const auto& path : *chosen) {
    picked.add(call.label, path);
    paths.push_back(path.string());
  }
  // Only a multiple choice answers with an array; otherwise just the first path is answered.
  if (spec->multiple) return paths;
  return paths.front();
}

Answer open_body(App& app, const CommandCall& call) {
  return choose(app, call, false);
}

Answer save_body(App& app, const CommandCall& call) {
  return choose(app, call, true);
}

}  // namespace

std::vector<Command> dialog_module_commands() {
  return {
      {"plugin:dialog|message", Runs::task, &message_body},
      {"plugin:dialog|open", Runs::task, &open_body},
      {"plugin:dialog|save", Runs::task, &save_body},
  };
}

}  // namespace tolm::shell
