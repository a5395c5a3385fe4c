// The plugins section and its steps: every refusal with its exact text, in the order the checks run,
// and the typed steps that valid objects become.
#include <gtest/gtest.h>

#include <string>

#include "plugins/steps.h"
#include "plugins/validation.h"

namespace gw::plugins {
namespace {

// The section's error, or "ok".
std::string section_error(const std::string& json) {
  // The text has to be valid JSON, because it is parsed before the section's own checks begin.
  // Refusals tested here are about shape and content, not syntax.
  const Json j = Json::parse(json);
  auto r = parse_plugins_config(&j);
  return r.ok() ? "ok" : r.error().message();
}

// The error of one step object placed as the first step of plugin transform, or "ok".
std::string step_message(const std::string& step_json) {
  // As the only step it is number 1 in the messages: steps count from 1, while plugins count from
  // 0.
  return section_error(R"([{"name":"transform","steps":[)" + step_json + "]}]");
}

// Joins n copies with commas and puts none after the last, so repeated("{}", 3) gives {},{},{}
// ready to go between array brackets. With n of 0 the text is empty.
std::string repeated(const std::string& item, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
  return out;
}

TEST(PluginsSection, SectionLevelMessages) {
  EXPECT_TRUE(parse_plugins_config(nullptr).value().empty());
  const Json null_value = nullptr;
  // A null pointer and a JSON null both give an empty plugin list, just as an empty array is
  // accepted. A string or an object in its place is refused.
  EXPECT_TRUE(parse_plugins_config(&null_value).value().empty());
  EXPECT_EQ(section_error("[]"), "ok");

  // Several cases fix the order of the checks. Eleven empty objects fail on their count, not on
  // the missing names, and "Transform" fails as unknown before its empty step list is looked at.
  // One limit step takes 17 bytes plus a comma and the wrapping takes 33, so 3000 steps make 54032
  // bytes and fail on the step count, while 4000 make 72032 and fail on size first.
  const struct {
    std::string json;
    std::string message;
  } cases[] = {
      {R"("garbage")", "plugins must be an array of plugin objects"},
      {R"({"name":"transform"})", "plugins must be an array of plugin objects"},
      {"[" + repeated("{}", 11) + "]", "too many plugins (11 > max 10)"},
      {R"([5])", "plugin #0: must be an object"},
      {R"([{"name":"transform","steps":[{"limit":{"n":1}}]},{"steps":[]}])", "plugin #1: 'name' (string) is required"},
      {R"([{"name":7}])", "plugin #0: 'name' (string) is required"},
      {R"([{"name":""}])", "plugin #0: invalid name '' (1..128 chars)"},
      {R"([{"name":")" + std::string(129, 'a') + R"("}])",
       "plugin #0: invalid name '" + std::string(129, 'a') + "' (1..128 chars)"},
      {R"([{"name":"Transform","steps":[]}])", "unknown plugin 'Transform' (available: transform)"},
      {R"([{"name":"transform"}])", "plugin 'transform': 'steps' array is required"},
      {R"([{"name":"transform","steps":{}}])", "plugin 'transform': 'steps' must be an array"},
      {R"([{"name":"transform","steps":[]}])", "plugin 'transform': steps count must be 1..100"},
      {R"([{"name":"transform","steps":[)" + repeated(R"({"limit":{"n":1}})", 101) + "]}]",
       "plugin 'transform': steps count must be 1..100"},
      {R"([{"name":"transform","steps":[)" + repeated(R"({"limit":{"n":1}})", 3000) + "]}]",
       "plugin 'transform': steps count must be 1..100"},
      {R"([{"name":"transform","steps":[)" + repeated(R"({"limit":{"n":1}})", 4000) + "]}]",
       "plugins section too large (72032 > 65536 bytes)"},
  };
  // Some inputs run to over 70000 bytes, so a failure prints only the first 200.
  for (const auto& c : cases) EXPECT_EQ(section_error(c.json), c.message) << c.json.substr(0, 200);
}

TEST(PluginsSection, SizeLimitComesFirst) {
  // 65537 bytes of compact JSON fail on size even though the value is not an array.
  const std::string big = "\"" + std::string(65535, 'x') + "\"";
  // The quotes belong to the compact text, so 65535 letters make 65537 bytes, one over the limit.
  EXPECT_EQ(section_error(big), "plugins section too large (65537 > 65536 bytes)");
  const std::string fits = "\"" + std::string(65534, 'x') + "\"";
  // 65534 letters and two quotes are exactly 65536 bytes, which is still allowed, so the next
  // check, for an array, gives the message.
  EXPECT_EQ(section_error(fits), "plugins must be an array of plugin objects");
  // 128 Cyrillic letters are 128 characters: a valid length for a plugin name (unknown, though).
  std::string cyr;
  for (int i = 0; i < 128; ++i) cyr += "я";
  // Each letter takes two bytes in UTF-8, 256 in all. Counting bytes would give the "invalid name"
  // message; reaching "unknown plugin" shows that the length check counts characters.
  EXPECT_EQ(section_error(R"([{"name":")" + cyr + R"("}])"), "unknown plugin '" + cyr + "' (available: transform)");
}

TEST(PluginsSection, StepMessages) {
  const std::string p = "plugin 'transform' step 1: ";
  // Counts are checked before items: 200 strings and a number fail as 201 columns, and 51 numbers
  // under assign fail as too many. For limit, 5.0 and 1e2 are refused although their values are
  // whole, while 18446744073709551615, the largest unsigned 64-bit number, is accepted. A fill
  // value may be null, but the member has to be there. A transform whose operations are all empty
  // counts as empty itself.
  const struct {
    std::string step;
    std::string message;  // without the prefix; "ok" for a valid step
  } cases[] = {
      {R"(5)", "step must be an object"},
      {R"({})", "step must have exactly one category key (transform|filter|aggregate|sort|select|limit)"},
      {R"({"sort":{"by":["a"]},"limit":{"n":1}})",
       "step must have exactly one category key (transform|filter|aggregate|sort|select|limit)"},
      {R"({"Sort":{"by":["a"]}})",
       "unknown step category 'Sort' (allowed: transform, filter, aggregate, sort, select, limit)"},
      // sort
      {R"({"sort":[]})", "sort must be an object {by, desc}"},
      {R"({"sort":{}})", "sort: 'by' array is required"},
      {R"({"sort":{"by":"a"}})", "sort: 'by' array is required"},
      {R"({"sort":{"by":["a",1]}})", "sort.by: items must be strings"},
      {R"({"sort":{"by":[]}})", "sort: 'by' must not be empty"},
      {R"({"sort":{"by":["a"],"desc":"yes"}})", "ok"},
      // limit
      {R"({"limit":5})", "limit must be an object {n}"},
      {R"({"limit":{}})", "limit: 'n' must be a positive integer"},
      {R"({"limit":{"n":0}})", "limit: 'n' must be a positive integer"},
      {R"({"limit":{"n":5.0}})", "limit: 'n' must be a positive integer"},
      {R"({"limit":{"n":1e2}})", "limit: 'n' must be a positive integer"},
      {R"({"limit":{"n":-5}})", "limit: 'n' must be a positive integer"},
      {R"({"limit":{"n":"5"}})", "limit: 'n' must be a positive integer"},
      {R"({"limit":{"n":18446744073709551615}})", "ok"},
      // filter
      {R"({"filter":"a > 1"})", "filter must be an object {where}"},
      {R"({"filter":{}})", "filter: 'where' (string expression) is required"},
      {R"({"filter":{"where":3}})", "filter: 'where' (string expression) is required"},
      {R"({"filter":{"where":""}})", "ok"},  // compiled (and refused) only when the step runs
      {R"({"filter":{"where":"(((("}})", "ok"},
      // select
      {R"({"select":["a"]})", "select must be an object {columns}"},
      {R"({"select":{}})", "select: 'columns' array is required"},
      {R"({"select":{"columns":"a"}})", "select.columns must be an array of strings"},
      {R"({"select":{"columns":[)" + repeated(R"("c")", 200) + R"(,1]}})", "select.columns: too many items (201 > 200)"},
      {R"({"select":{"columns":["a",null]}})", "select.columns: item must be a string"},
      {R"({"select":{"columns":[]}})", "select: 'columns' must not be empty"},
      // aggregate
      {R"({"aggregate":1})", "aggregate must be an object {by, agg}"},
      {R"({"aggregate":{"agg":["sum(x) as s"]}})", "aggregate: 'by' array is required"},
      {R"({"aggregate":{"by":[1],"agg":["sum(x) as s"]}})", "aggregate.by: items must be strings"},
      {R"({"aggregate":{"by":[],"agg":["sum(x) as s"]}})", "aggregate: 'by' must not be empty"},
      {R"({"aggregate":{"by":["a"]}})", "aggregate: 'agg' array is required"},
      {R"({"aggregate":{"by":["a"],"agg":"sum(x) as s"}})", "aggregate: 'agg' array is required"},
      {R"({"aggregate":{"by":["a"],"agg":[]}})", "aggregate: 'agg' must have 1..50 items"},
      {R"({"aggregate":{"by":["a"],"agg":[)" + repeated(R"("count(*) as n")", 51) + "]}}", "aggregate: 'agg' must have 1..50 items"},
      {R"({"aggregate":{"by":["a"],"agg":[{"sum":"x"}]}})", "aggregate.agg: items must be strings like 'sum(x) as y'"},
      // transform
      {R"({"transform":[]})", "transform must be an object"},
      {R"({"transform":{}})", "transform step is empty"},
      {R"({"transform":{"drop":[]}})", "transform step is empty"},
      {R"({"transform":{"assign":[],"rename":{},"fill":[],"cast":[],"drop":[]}})", "transform step is empty"},
      {R"({"transform":{"rename":{"a":"b"},"explode":[]}})",
       "unknown transform op 'explode' (allowed: assign, drop, rename, cast, fill)"},
      {R"({"transform":{"drop":"a"}})", "transform.drop must be an array of strings"},
      {R"({"transform":{"drop":["a",2]}})", "transform.drop: item must be a string"},
      {R"({"transform":{"cast":{}}})", "transform.cast must be an array"},
      {R"({"transform":{"cast":["a"]}})", "cast item must be an object {col, to}"},
      {R"({"transform":{"cast":[{"to":"i64"}]}})", "cast item: 'col' is required"},
      {R"({"transform":{"cast":[{"col":"a"}]}})", "cast item: 'to' is required"},
      {R"({"transform":{"cast":[{"col":"a","to":"Int64"}]}})", "cast item: unknown type 'Int64'"},
      {R"({"transform":{"cast":[{"col":"a","to":"i64"},{"col":"b","to":"string"},{"col":"c","to":"Date"},{"col":"d","to":"datetime"}]}})", "ok"},
      {R"({"transform":{"fill":{}}})", "transform.fill must be an array"},
      {R"({"transform":{"fill":[1]}})", "fill item must be an object {col, value}"},
      {R"({"transform":{"fill":[{"value":1}]}})", "fill item: 'col' is required"},
      {R"({"transform":{"fill":[{"col":"a"}]}})", "fill item: 'value' is required"},
      {R"({"transform":{"fill":[{"col":"a","value":null}]}})", "ok"},
      {R"({"transform":{"assign":{}}})", "transform.assign must be an array"},
      {R"({"transform":{"assign":[)" + repeated("5", 51) + "]}}", "transform.assign: too many (51 > 50)"},
      {R"({"transform":{"assign":["x"]}})", "assign item must be an object {as, expr}"},
      {R"({"transform":{"assign":[{"expr":"1"}]}})", "assign item: 'as' (string) is required"},
      {R"({"transform":{"assign":[{"as":"","expr":"1"}]}})", "assign item: invalid name ''"},
      {R"({"transform":{"assign":[{"as":")" + std::string(129, 'n') + R"(","expr":"1"}]}})",
       "assign item: invalid name '" + std::string(129, 'n') + "'"},
      {R"({"transform":{"assign":[{"as":"x"}]}})", "assign item: 'expr' (string) is required"},
      {R"({"transform":{"rename":[]}})", "transform.rename must be an object {old: new}"},
      {R"({"transform":{"rename":{"a":1}}})", "rename values must be strings"},
      {R"({"transform":{"rename":{"a":""}}})", "rename: invalid target name"},
      {R"({"transform":{"rename":{"a":")" + std::string(129, 'r') + R"("}}})", "rename: invalid target name"},
  };
  for (const auto& c : cases) {
    // A valid step comes back as a bare "ok", so the prefix is added only to the texts of
    // refusals.
    const std::string expected = c.message == "ok" ? "ok" : p + c.message;
    EXPECT_EQ(step_message(c.step), expected) << c.step.substr(0, 200);
  }
}

TEST(PluginsSection, NameLengthsCountBytes) {
  std::string cyr64, cyr65;
  // Each letter is two bytes, so 64 of them make 128, the longest name allowed, and 65 make 130.
  // An assigned name is thus measured in bytes, unlike a plugin name, which is measured in
  // characters.
  for (int i = 0; i < 64; ++i) cyr64 += "ф";
  cyr65 = cyr64 + "ф";
  EXPECT_EQ(step_message(R"({"transform":{"assign":[{"as":")" + cyr64 + R"(","expr":"1"}]}})"), "ok");
  EXPECT_EQ(step_message(R"({"transform":{"assign":[{"as":")" + cyr65 + R"(","expr":"1"}]}})"),
            "plugin 'transform' step 1: assign item: invalid name '" + cyr65 + "'");
}

TEST(PluginsSection, StepNumberAndFirstErrorWins) {
  // Step 3 is reported and the unknown category in step 4 is not, as the parser stops at the first
  // error.
  EXPECT_EQ(section_error(R"([{"name":"transform","steps":[{"limit":{"n":1}},{"limit":{"n":2}},{"limit":{"n":0}},{"bogus":1}]}])"),
            "plugin 'transform' step 3: limit: 'n' must be a positive integer");
  // Inside a transform, the members are checked in their order in the object.
  EXPECT_EQ(step_message(R"({"transform":{"cast":[{"col":"a","to":"x"}],"drop":5}})"),
            "plugin 'transform' step 1: cast item: unknown type 'x'");
  // The same two bad members in the other order give the other message, which works only if the
  // parsed object keeps its members as written. This order decides just which error is found; the
  // operations themselves run in a fixed order.
  EXPECT_EQ(step_message(R"({"transform":{"drop":5,"cast":[{"col":"a","to":"x"}]}})"),
            "plugin 'transform' step 1: transform.drop must be an array of strings");
}

TEST(PluginsSection, TypedSteps) {
  // The extra member "other" beside name and steps is let through, whereas an unknown operation
  // inside a transform is refused.
  const Json j = Json::parse(R"([{"name":"transform","other":1,"steps":[
      {"transform":{"fill":[{"col":"f","value":0}],"rename":{"a":"b","c":"d"},"assign":[{"as":"t","expr":"x+1"}],
                    "drop":["z"],"cast":[{"col":"b","to":"f64"}]}},
      {"sort":{"by":["a","b"],"desc":true}},
      {"limit":{"n":7}},
      {"aggregate":{"by":["k"],"agg":["sum(x) as s"]}}]}])");
  auto r = parse_plugins_config(&j);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().size(), 1u);
  const auto& steps = r.value()[0].steps;
  // The count is asserted because the checks below index steps 0 to 3 directly.
  ASSERT_EQ(steps.size(), 4u);
  // std::get throws if the step holds another type, so this also checks which kind was built. The
  // reference points into r, which has to stay alive for it.
  const auto& t = std::get<TransformStep>(steps[0]);
  // The expression is kept as plain text; a bad one is refused only when its step runs.
  EXPECT_EQ(t.assign, (std::vector<std::pair<std::string, std::string>>{{"t", "x+1"}}));
  EXPECT_EQ(t.drop, (std::vector<std::string>{"z"}));
  // Renames are held as a list of pairs, so they keep the order of the object's members.
  EXPECT_EQ(t.rename, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(t.cast, (std::vector<std::pair<std::string, std::string>>{{"b", "f64"}}));
  ASSERT_EQ(t.fill.size(), 1u);
  // The fill value stays JSON, because whether it suits the column can be told only when the step
  // runs. An array passes here and is refused then.
  EXPECT_EQ(t.fill[0].second, Json(0));
  EXPECT_TRUE(std::get<SortStep>(steps[1]).desc);
  EXPECT_EQ(std::get<LimitStep>(steps[2]).n, 7u);
  EXPECT_EQ(std::get<AggregateStep>(steps[3]).agg, (std::vector<std::string>{"sum(x) as s"}));
  // The category is the key the step was written under, the same word that the log lines show in
  // brackets.
  EXPECT_EQ(step_category(steps[3]), "aggregate");
}

}  // namespace
}  // namespace gw::plugins
