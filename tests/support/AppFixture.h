#pragma once
// A headless application with the event log, for tests of worker components:
// the lines the main thread takes in are collected, and the queue is pumped
// until a condition holds (bounded in time).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/Logger.h"
#include "env/Utils.h"
#include "platform/Application.h"
#include "tests/support/TempDir.h"

class AppFixture : public ::testing::Test {
protected:
  void SetUp() override {
    Application = new TApplication(CreateHeadlessWidgetSet());
    out_ = std::tmpfile();
    MainLogger = new TLog(out_);
    MainLogger->OnRecordAdded = [this](TLog*, const std::string& line) { lines.push_back(line); };
    InitUtils();
  }
  void TearDown() override {
    delete Application;
    Application = nullptr;
    delete MainLogger;
    MainLogger = nullptr;
    std::fclose(out_);
  }

  // Delivers queued calls until `done` holds or the limit passes.
  bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Application->ProcessPendingCalls();
      if (done()) break;
      TMainQueue::Instance().WaitForWork(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
    return true;
  }
  // Delivers what is queued now, then a little longer, so that calls that
  // should NOT come have had their chance.
  void PumpFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      Application->ProcessPendingCalls();
      TMainQueue::Instance().WaitForWork(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    }
  }

  bool Logged(const std::string& line) const {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }
  std::string AllLines() const {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
  }

  std::vector<std::string> lines;

private:
  std::FILE* out_ = nullptr;
};
