#pragma once
// The identity prompt port: where a login dialog (user name, optionally a
// password, OK or Cancel) goes when there is no screen. The default port
// answers Cancel at once; tests install a ScriptedIdentityResponder that plays
// one scripted round per prompt.
#include <mutex>
#include <string>
#include <vector>

namespace zek::ui {

struct IdentityPrompt {
  std::string caption;      // UTF-8
  std::string prompt;       // the text above the fields
  std::string user;         // the user name the field starts with
  bool askPassword = false; // whether the password field is shown
};

struct IdentityAnswer {
  bool ok = false;          // OK (true) or Cancel
  std::string user;         // as entered
  std::string password;     // as entered (empty when not asked); the caller wipes it
};

class IdentityPromptPort {
 public:
  virtual ~IdentityPromptPort() = default;
  // Shows the prompt until the user confirms or cancels it.
  virtual IdentityAnswer Ask(const IdentityPrompt& prompt) = 0;
};

// Asks through the current port.
IdentityAnswer AskIdentity(const IdentityPrompt& prompt);

// Installs a port for the process (nullptr restores the default); returns the
// one it replaces. The port must outlive its installation.
IdentityPromptPort* SetIdentityPromptPort(IdentityPromptPort* port);

// Answers each prompt with the next scripted round, then Cancel; records the
// prompts it was shown.
class ScriptedIdentityResponder : public IdentityPromptPort {
 public:
  struct Round {
    std::string user, password;
    bool ok = true;
  };
  explicit ScriptedIdentityResponder(std::vector<Round> rounds = {}) : rounds_(std::move(rounds)) {}
  IdentityAnswer Ask(const IdentityPrompt& prompt) override;
  std::vector<IdentityPrompt> Prompts() const;

 private:
  mutable std::mutex lock_;
  std::vector<Round> rounds_;
  size_t next_ = 0;
  std::vector<IdentityPrompt> prompts_;
};

class ScopedIdentityPromptPort {
 public:
  explicit ScopedIdentityPromptPort(IdentityPromptPort* port) : previous_(SetIdentityPromptPort(port)) {}
  ~ScopedIdentityPromptPort() { SetIdentityPromptPort(previous_); }
  ScopedIdentityPromptPort(const ScopedIdentityPromptPort&) = delete;
  ScopedIdentityPromptPort& operator=(const ScopedIdentityPromptPort&) = delete;

 private:
  IdentityPromptPort* previous_;
};

}  // namespace zek::ui
