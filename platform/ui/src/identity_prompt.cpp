/*
 * Routes each identity prompt to the installed port, or to a default that cancels when the pointer
 * is null. The pointer is swapped atomically but not owned, so a port must stay alive while an Ask
 * on it may still be running.
 */
#include <ui/identity_prompt.h>

#include <atomic>

namespace zek::ui {
namespace {

// Without a screen nobody can answer: the prompt is cancelled.
class CancellingPort : public IdentityPromptPort {
 public:
  IdentityAnswer Ask(const IdentityPrompt&) override { return IdentityAnswer{}; }
};

CancellingPort g_default;
std::atomic<IdentityPromptPort*> g_port{nullptr};

}  // namespace

IdentityAnswer AskIdentity(const IdentityPrompt& prompt) {
  IdentityPromptPort* port = g_port.load();
  return (port ? port : &g_default)->Ask(prompt);
}

IdentityPromptPort* SetIdentityPromptPort(IdentityPromptPort* port) { return g_port.exchange(port); }

IdentityAnswer ScriptedIdentityResponder::Ask(const IdentityPrompt& prompt) {
  std::lock_guard<std::mutex> guard(lock_);
  // Recorded before the rounds are checked, so prompts cancelled for want of a round are listed
  // too.
  prompts_.push_back(prompt);
  if (next_ >= rounds_.size()) return IdentityAnswer{};
  const Round& r = rounds_[next_++];
  return IdentityAnswer{r.ok, r.user, prompt.askPassword ? r.password : std::string()};
}

std::vector<IdentityPrompt> ScriptedIdentityResponder::Prompts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return prompts_;
}

}  // namespace zek::ui
