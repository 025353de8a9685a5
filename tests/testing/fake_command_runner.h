// FakeCommandRunner: records every command it is asked to run and answers with
// canned results, in the order they were queued, or success with empty output
// when none is queued. Thread-safe.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "net/command_runner.h"

namespace korvane::testing {

class FakeCommandRunner final : public CommandRunner {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
    CommandOptions options;
  };

  // The next unanswered call succeeds with `output`.
  void queueOutput(std::string output) {
    std::lock_guard lock(mu_);
    answers_.push_back(Answer{true, std::move(output), ""});
  }
  // The next unanswered call fails with `failure` ("exit status 1", ...) and `output`.
  void queueFailure(std::string failure, std::string output = "") {
    std::lock_guard lock(mu_);
    answers_.push_back(Answer{false, std::move(output), std::move(failure)});
  }

  Result<std::string> run(const std::string& program, const std::vector<std::string>& args,
                          const CommandOptions& options) override {
    std::lock_guard lock(mu_);
    calls_.push_back({program, args, options});
    if (answers_.empty()) return std::string();
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    if (answer.ok) return std::move(answer.output);
    return fail(commandError(program, args, answer.failure, answer.output));
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Each call as one line: program and arguments joined by spaces.
  std::vector<std::string> commandLines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines;
    for (const auto& call : calls_) {
      std::string line = call.program;
      for (const auto& arg : call.args) line += " " + arg;
      lines.push_back(line);
    }
    return lines;
  }
  void clearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  struct Answer {
    bool ok;
    std::string output;
    std::string failure;
  };
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::deque<Answer> answers_;
};

}  // namespace korvane::testing
