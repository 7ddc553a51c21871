#pragma once
// A client object for the kit's tests: answers the messages it is given,
// records each one, and can raise or run a hook while being told.
#include <pdo/object.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

class Recorder : public zek::pdo::Object {
 public:
  struct Call {
    std::string selector;
    std::vector<zek::pdo::Id> arguments;
  };
  static std::shared_ptr<Recorder> make(std::set<std::string> answers, std::string name = "Recorder") {
    auto r = std::make_shared<Recorder>();
    r->answers = std::move(answers);
    r->name = std::move(name);
    return r;
  }
  std::set<std::string> answers;
  std::string name;
  std::string raiseOn;
  std::function<void(const Call&)> hook;
  std::vector<Call> calls;
  zek::pdo::Id reply;

  std::string className() const override { return name; }
  bool respondsToSelector(std::string_view s) const override { return answers.count(std::string(s)) != 0; }
  zek::pdo::Id performSelector(std::string_view s, const std::vector<zek::pdo::Id>& a) override {
    if (!respondsToSelector(s)) return Object::performSelector(s, a);
    calls.push_back({std::string(s), a});
    if (raiseOn == s) throw zek::pdo::Exception("RecorderException", "told to raise");
    if (hook) hook(calls.back());
    return reply;
  }
  size_t count(const std::string& s) const {
    size_t n = 0;
    for (auto& c : calls) n += c.selector == s;
    return n;
  }
};
