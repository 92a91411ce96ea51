// The system log sink formats one record per call.
#include <gtest/gtest.h>

#include <syslog.h>

#include <utility>
#include <vector>

#include "platform/EventLog.h"

// Each call reaches the writer once, with the syslog priority that matches the method and the
// message prefixed by its bracketed type word.
TEST(EventLogTest, RecordsCarryTheirTypeWordAndPriority) {
  std::vector<std::pair<int, std::string>> records;
  TEventLog sink(nullptr, [&](int priority, const std::string& m) { records.emplace_back(priority, m); });
  sink.Error("disk gone");
  sink.Warning("Done.");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], std::make_pair(LOG_ERR, std::string("[Error] disk gone")));
  EXPECT_EQ(records[1], std::make_pair(LOG_WARNING, std::string("[Warning] Done.")));
}

TEST(EventLogTest, FailingWriterNeverReachesTheProgram) {
  // The exception the writer throws is caught inside TEventLog, so the Error call returns
  // normally.
  TEventLog sink(nullptr, [](int, const std::string&) { throw std::runtime_error("syslog down"); });
  EXPECT_NO_THROW(sink.Error("lost"));
}
