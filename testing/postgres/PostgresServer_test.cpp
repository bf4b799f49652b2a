/*
 * Tests for PostgresServer, written against libpq: one test starts a private server and checks
 * that rows go in and come back out, and that the server and its folder are gone after
 * destruction; the others use the shared server to check that databases are kept apart and that a
 * loopback login with the wrong password is refused.
 */
#include "testing/postgres/PostgresServer.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;
struct ResultClearer {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClearer>;

// PQconnectdb accepts both a URL and a keyword=value string, and the tests use both.
Connection connect(const std::string& options) { return Connection(PQconnectdb(options.c_str())); }

// Runs `sql` with its parameters bound; fails the test on an error.
Result run(PGconn* connection, const std::string& sql, const std::vector<std::string>& parameters = {}) {
  std::vector<const char*> values;
  for (const auto& parameter : parameters) values.push_back(parameter.c_str());
  // Parameters are sent as text, with their types left to the server, so values are never spliced
  // into the SQL text.
  Result result(PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0));
  const auto status = PQresultStatus(result.get());
  // EXPECT rather than ASSERT: a failed statement fails the test, but its result is still returned
  // to the caller.
  EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
      << sql << ": " << PQresultErrorMessage(result.get());
  return result;
}

TEST(PostgresServer, StoresAndReadsBackRowsThenStopsAndRemovesItsFolder) {
  std::filesystem::path folder;
  std::string url;
  {
    fvtest::PostgresServer server;
    folder = server.directory();
    url = server.createDatabase();
    ASSERT_EQ(url.rfind("postgresql://", 0), 0u) << url;

    auto connection = connect(url);
    ASSERT_EQ(PQstatus(connection.get()), CONNECTION_OK) << PQerrorMessage(connection.get());
    run(connection.get(), "CREATE TABLE notes (id integer PRIMARY KEY, body text NOT NULL)");
    // A quote and non-ASCII text show that bound values pass through unescaped in the UTF8
    // cluster.
    const std::vector<std::string> bodies = {"first", "it's quoted", "ünïcode"};
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      run(connection.get(), "INSERT INTO notes (id, body) VALUES ($1, $2)", {std::to_string(i), bodies[i]});
    }
    const auto rows = run(connection.get(), "SELECT body FROM notes ORDER BY id");
    std::vector<std::string> read;
    for (int row = 0; row < PQntuples(rows.get()); ++row) read.emplace_back(PQgetvalue(rows.get(), row, 0));
    EXPECT_EQ(read, bodies);
    EXPECT_TRUE(std::filesystem::exists(folder / "data"));
  }
  // `url` and `folder` were copied before the scope ended, so the server's destruction can be
  // checked through them.
  EXPECT_EQ(PQping(url.c_str()), PQPING_NO_RESPONSE) << "the server still answers after it was stopped";
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(PostgresServer, SharedServerGivesEachDatabaseItsOwnTables) {
  auto& server = fvtest::PostgresServer::shared();
  EXPECT_EQ(&server, &fvtest::PostgresServer::shared());
  const std::string first = server.createDatabase();
  const std::string second = server.createDatabase();
  ASSERT_NE(first, second);

  auto one = connect(first);
  auto other = connect(second);
  ASSERT_EQ(PQstatus(one.get()), CONNECTION_OK) << PQerrorMessage(one.get());
  ASSERT_EQ(PQstatus(other.get()), CONNECTION_OK) << PQerrorMessage(other.get());
  run(one.get(), "CREATE TABLE keys (text varchar(16) PRIMARY KEY)");
  const auto found = run(other.get(), "SELECT count(*) FROM pg_tables WHERE tablename = 'keys'");
  // pg_tables lists only the tables of the connected database; the count comes back as text.
  EXPECT_STREQ(PQgetvalue(found.get(), 0, 0), "0");
}

TEST(PostgresServer, LoopbackConnectionsNeedThePassword) {
  auto& server = fvtest::PostgresServer::shared();
  auto connection = connect("host=127.0.0.1 port=" + std::to_string(server.port()) +
                            " dbname=postgres user=postgres password=wrong connect_timeout=10");
  EXPECT_EQ(PQstatus(connection.get()), CONNECTION_BAD);
  EXPECT_NE(std::string(PQerrorMessage(connection.get())).find("password authentication failed"), std::string::npos)
      << PQerrorMessage(connection.get());
}

}  // namespace
