/*
 * Builds three JSON documents as text by appending to a std::string, drawing every varying value
 * from a Generator. Each public builder seeds its own Generator with a fixed constant, so its
 * output depends only on targetBytes. The builders loop until the string nears the target and then
 * close the open arrays and objects, so the size lands close to the target rather than exactly on
 * it. The status and user writers append to a string owned by the caller. Every value comes from
 * the next draw in sequence, so adding, removing or reordering a draw changes all the bytes after
 * it.
 */
#pragma once
// Generated JSON documents of three common shapes for the JSON benchmark,
// the same bytes on every run (a fixed-seed generator, no outside files):
// - a social feed (about 630 KB): statuses with nested user and entity
//   objects of many keys, many short strings, text in several scripts,
//   some escapes, ids both as numbers and as strings;
// - a map (about 2.5 MB): a feature collection of polygons whose
//   coordinates are numbers of 15 significant digits;
// - a catalogue (about 360 KB): large objects keyed by numeric ids, short
//   names, records of ids, arrays of ids.

#include <cstdint>
#include <cstdio>
#include <string>

namespace fvbench {

// splitmix64: tiny, fixed and good enough to vary the documents.
class Generator {
 public:
  // The seed is the whole state, so equal seeds give equal sequences.
  explicit Generator(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The state steps by a fixed constant and wraps modulo 2^64 because it is unsigned; the shifts
    // and multiplies that follow mix that counter into the returned value.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // In [0, n).
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  // Shifting right by 11 keeps the top 53 bits, which a double holds exactly, and scaling by
  // 1/2^53 maps them into [0, 1): all 53 bits set gives a value just below 1.
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  // N is deduced from the array type, so pick accepts only real arrays, not pointers, and draws an
  // index with below(N).
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  std::uint64_t state_;
};

namespace detail {

// The text goes in without escaping, so callers pass only digits and names that need none.
inline void addQuoted(std::string& out, const std::string& s) {
  out += '"';
  out += s;
  out += '"';
}

// Some entries already contain JSON escape sequences as literal backslashes, so pasting them
// between quotes keeps the JSON valid and gives a parser escapes to decode. The literal split
// after one \x escape stops the following 'e', itself a hex digit, from being read as part of that
// escape.
inline const char* const kWords[] = {
    "the",     "transfer", "files",   "today",   "photo",    "share",  "link",     "device", "quick",
    "caf\xc3\xa9", "na\xc3\xafve", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "\xe6\x97\xa5\xe6\x9c\xac",
    "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab", "\xf0\x9f\x98\x80", "ol\xc3\xa1",  "stra\xc3\x9f" "e",
    "\\u00e9t\\u00e9", "\\\"quoted\\\"", "line\\nbreak", "http:\\/\\/ex.net", "wifi", "sent", "holiday"};

// Words are joined by single spaces with none at either end; zero words gives an empty string.
inline std::string sentence(Generator& g, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i) out += ' ';
    out += g.pick(kWords);
  }
  return out;
}

// Two parts and a number from 0 to 999 are concatenated: "mei", "42" and 7 give "mei427".
inline std::string handle(Generator& g) {
  static const char* const kParts[] = {"ana", "li", "kofi", "mei", "oskar", "ravi", "sol", "yuki", "_dev", "42"};
  return std::string(g.pick(kParts)) + g.pick(kParts) + std::to_string(g.below(1000));
}

// The same id is written as a JSON number and as a string. The created_at minute is 10 +
// below(50), so it always has two digits.
inline void user(Generator& g, std::string& out, std::uint64_t id) {
  const std::string ids = std::to_string(id);
  const std::string name = handle(g);
  out += R"({"id":)" + ids + R"(,"id_str":")" + ids + R"(","name":")" + sentence(g, 2) + R"(","screen_name":")" + name +
         R"(","location":")" + sentence(g, 1) + R"(","description":")" + sentence(g, 6 + static_cast<int>(g.below(8))) +
         R"(","url":null,"entities":{"description":{"urls":[]}},"protected":false,"followers_count":)" +
         std::to_string(g.below(100000)) + R"(,"friends_count":)" + std::to_string(g.below(5000)) +
         R"(,"listed_count":)" + std::to_string(g.below(50)) +
         R"(,"created_at":"Sun Jul 21 09:)" + std::to_string(10 + g.below(50)) + R"(:00 +0000 2013","favourites_count":)" +
         std::to_string(g.below(9000)) + R"(,"utc_offset":null,"time_zone":null,"geo_enabled":)" +
         (g.below(2) ? "true" : "false") + R"(,"verified":false,"statuses_count":)" + std::to_string(g.below(40000)) +
         R"(,"lang":"ja","contributors_enabled":false,"is_translator":false,"is_translation_enabled":false,)"
         R"("profile_background_color":"C0DEED","profile_background_image_url":"http:\/\/abs.example.net\/images\/themes\/theme1\/bg.png",)"
         R"("profile_image_url":"http:\/\/pbs.example.net\/profile_images\/)" + ids + R"(\/avatar_normal.jpeg",)"
         R"("profile_link_color":"0084B4","profile_sidebar_border_color":"C0DEED","profile_sidebar_fill_color":"DDEEF6",)"
         R"("profile_text_color":"333333","profile_use_background_image":true,"default_profile":true,)"
         R"("default_profile_image":false,"following":false,"follow_request_sent":false,"notifications":false})";
}

inline void status(Generator& g, std::string& out, int depth) {
  // Every id is above 2^53, so reading the numeric form exactly needs integer parsing rather than
  // a double.
  const std::uint64_t id = 505874924095815681ULL + g.below(1000000000);
  const std::string ids = std::to_string(id);
  out += R"({"metadata":{"result_type":"recent","iso_language_code":"ja"},"created_at":"Sun Aug 31 00:29:15 +0000 2014",)"
         R"("id":)" + ids + R"(,"id_str":")" + ids + R"(","text":")" + sentence(g, 8 + static_cast<int>(g.below(12))) +
         R"(","source":"<a href=\"http:\/\/example.net\/app\" rel=\"nofollow\">Feed for phones<\/a>","truncated":false,)"
         R"("in_reply_to_status_id":null,"in_reply_to_status_id_str":null,"in_reply_to_user_id":)" +
         (g.below(3) ? std::string("null") : std::to_string(g.below(3000000000ULL))) +
         R"(,"in_reply_to_screen_name":null,"user":)";
  user(g, out, 1000000 + g.below(3000000000ULL));
  out += R"(,"geo":null,"coordinates":null,"place":null,"contributors":null,)";
  // A retweet is nested only at depth 0, so statuses are at most two levels deep. The comma
  // follows because more keys come after the inner status.
  if (depth == 0 && g.below(3) == 0) {
    out += R"("retweeted_status":)";
    status(g, out, depth + 1);
    out += ',';
  }
  out += R"("retweet_count":)" + std::to_string(g.below(500)) + R"(,"favorite_count":)" + std::to_string(g.below(900)) +
         R"(,"entities":{"hashtags":[)";
  // From zero to two hashtags; the i-th has indices [i*10, i*10+7].
  for (std::uint64_t i = 0, n = g.below(3); i < n; ++i) {
    if (i) out += ',';
    out += R"({"text":")" + std::string(g.pick(kWords)) + R"(","indices":[)" + std::to_string(i * 10) + "," +
           std::to_string(i * 10 + 7) + "]}";
  }
  out += R"(],"symbols":[],"urls":[],"user_mentions":[)";
  for (std::uint64_t i = 0, n = g.below(3); i < n; ++i) {
    if (i) out += ',';
    const std::uint64_t who = 1000000 + g.below(3000000000ULL);
    out += R"({"screen_name":")" + handle(g) + R"(","name":")" + sentence(g, 2) + R"(","id":)" + std::to_string(who) +
           R"(,"id_str":")" + std::to_string(who) + R"(","indices":[3,)" + std::to_string(10 + i) + "]}";
  }
  out += R"(]},"favorited":false,"retweeted":false,"lang":"ja"})";
}

}  // namespace detail

// The loop stops once the text reaches targetBytes - 600, leaving room for the fixed
// search_metadata tail. The last status can run past that point, so the result is only near the
// target.
inline std::string socialFeed(std::size_t targetBytes = 631 * 1000) {
  Generator g(0xfeed);
  std::string out = R"({"statuses":[)";
  for (int i = 0; out.size() < targetBytes - 600; ++i) {
    if (i) out += ',';
    detail::status(g, out, 0);
  }
  out += R"(],"search_metadata":{"completed_in":0.087,"max_id":505874924095815681,"max_id_str":"505874924095815681",)"
         R"("next_results":"?max_id=505874847260352512&q=%E4%B8%80&count=100&include_entities=1","query":"%E4%B8%80",)"
         R"("refresh_url":"?since_id=505874924095815681&q=%E4%B8%80&include_entities=1","count":100,"since_id":0,"since_id_str":"0"}})";
  return out;
}

inline std::string mapFeatures(std::size_t targetBytes = 2500 * 1000) {
  Generator g(0x6e0);
  std::string out = R"({"type":"FeatureCollection","features":[)";
  char number[64];
  for (int f = 0; out.size() < targetBytes; ++f) {
    if (f) out += ',';
    out += R"({"type":"Feature","properties":{"name":"Region )" + std::to_string(f) +
           R"("},"geometry":{"type":"Polygon","coordinates":[)";
    // Each polygon starts at a random point, with x in [-140, -60) and y in [42, 62), then walks
    // by at most 0.005 per step on each axis.
    double x = -140 + 80 * g.unit(), y = 42 + 20 * g.unit();
    for (int ring = 0, rings = 1 + static_cast<int>(g.below(3)); ring < rings; ++ring) {
      if (ring) out += ',';
      out += '[';
      // The size check inside the point loop can cut a ring short. The closing brackets that
      // follow keep the JSON valid, and the total ends a few bytes over the target.
      for (int p = 0, points = 200 + static_cast<int>(g.below(800)); p < points && out.size() < targetBytes; ++p) {
        x += (g.unit() - 0.5) * 0.01;
        y += (g.unit() - 0.5) * 0.01;
        if (p) out += ',';
        // %.15g prints up to 15 significant digits per coordinate, well within the 64-byte buffer
        // for one pair.
        std::snprintf(number, sizeof number, "[%.15g,%.15g]", x, y);
        out += number;
      }
      out += ']';
    }
    out += "]}}";
  }
  return out + "]}";
}

// Keys in each names object are spaced 6 apart from a fixed base. The performances draw ids with
// the same base and step, so each reference hits an existing key. For example, 338937235 +
// below(64) * 6 picks one of the 64 seatCategoryNames keys, and areaId uses below(136) against 17
// * 8 = 136 areas.
inline std::string catalogue(std::size_t targetBytes = 360 * 1000) {
  Generator g(0xca7);
  static const char* const kNames[] = {"Salle", "Arri\xc3\xa8re-sc\xc3\xa8ne", "Balcon", "Parterre", "Loge",
                                       "Premier", "Central", "Jardin", "Cour", "Corbeille", "Orchestre"};
  // Both lambdas capture by reference, so each name() call advances the shared generator and
  // namesObject appends to out.
  const auto name = [&] { return std::string(g.pick(kNames)) + " " + g.pick(kNames); };
  std::string out = "{";
  // Each object ends with "}," because another key, at the latest "events", always follows.
  const auto namesObject = [&](const char* key, int count, std::uint64_t base) {
    out += std::string("\"") + key + "\":{";
    for (int i = 0; i < count; ++i) {
      if (i) out += ',';
      detail::addQuoted(out, std::to_string(base + static_cast<std::uint64_t>(i) * 6));
      out += ':';
      detail::addQuoted(out, name());
    }
    out += "},";
  };
  namesObject("areaNames", 17 * 8, 205705993);
  namesObject("audienceSubCategoryNames", 12, 337100890);
  namesObject("seatCategoryNames", 64, 338937235);
  namesObject("subTopicNames", 19, 337184262);
  namesObject("topicNames", 4, 107888604);
  out += R"("events":{)";
  for (int i = 0; i < 184; ++i) {
    if (i) out += ',';
    // The 184 event ids step by 4, matching the eventId draws of below(184) * 4 in the
    // performances.
    const std::string id = std::to_string(138586341 + i * 4);
    out += '"' + id + R"(":{"description":null,"id":)" + id + R"(,"logo":)" +
           (g.below(2) ? std::string("null") : "\"/images/UE0AAAAACEKo6QAAAAZDSVRN\"") + R"(,"name":")" + name() +
           R"(","subTopicIds":[337184269,337184283],"subjectCode":null,"subtitle":null,"topicIds":[324846099,107888604]})";
  }
  out += R"(},"performances":[)";
  // Performances are added until the text reaches targetBytes - 100, leaving room for the
  // venueNames tail.
  for (int i = 0; out.size() < targetBytes - 100; ++i) {
    if (i) out += ',';
    out += R"({"eventId":)" + std::to_string(138586341 + g.below(184) * 4) + R"(,"id":)" + std::to_string(339887544 + i) +
           R"(,"logo":null,"name":null,"prices":[)";
    for (std::uint64_t p = 0, n = 1 + g.below(3); p < n; ++p) {
      if (p) out += ',';
      out += R"({"amount":)" + std::to_string(9000 + g.below(90000)) + R"(,"audienceSubCategoryId":337100890,"seatCategoryId":)" +
             std::to_string(338937235 + g.below(64) * 6) + "}";
    }
    out += R"(],"seatCategories":[)";
    for (std::uint64_t s = 0, n = 1 + g.below(3); s < n; ++s) {
      if (s) out += ',';
      out += R"({"areas":[)";
      for (std::uint64_t a = 0, m = 1 + g.below(6); a < m; ++a) {
        if (a) out += ',';
        out += R"({"areaId":)" + std::to_string(205705993 + g.below(136) * 6) + R"(,"blockIds":[]})";
      }
      out += R"(],"seatCategoryId":)" + std::to_string(338937235 + g.below(64) * 6) + "}";
    }
    out += R"(],"seatMapImage":null,"start":)" + std::to_string(1372701600000ULL + g.below(100) * 86400000ULL) +
           R"(,"venueCode":"MAIN_HALL"})";
  }
  out += R"(],"venueNames":{"MAIN_HALL":"Main Hall"}})";
  return out;
}

}  // namespace fvbench
