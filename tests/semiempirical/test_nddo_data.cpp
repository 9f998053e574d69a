// The NDDO parameter file: the record layout, the reader's defaults and row copies, the
// writer's read-back, the faults of a file and the selection of parameters by name.
#include "semiempirical/nddo/nddo_data.h"

#include "runtime/dic.h"
#include "runtime/mp.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace molvane {
namespace {

using namespace testing;
using nddo_data_test = store_test;

std::string fixture() {
  std::ifstream in(std::string(MOLVANE_NDDO_DATA) + "/hcti.nddo");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::unique_ptr<nddo_element_record[]> parse(const std::string& text) {
  auto data = std::make_unique<nddo_element_record[]>(nddo_elements);
  temp_file file(text);
  capture_stdout([&] { nddo_read_group(file.stream(), data.get()); });
  return data;
}

// `text` with the first occurrence of `from` replaced by `to`.
std::string edited(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Every double and integer of two record sets, reals to `tolerance`.
void expect_same(const nddo_element_record* a, const nddo_element_record* b, double tolerance) {
  for (int z = 0; z < nddo_elements; ++z) {
    const auto* ia = reinterpret_cast<const std::int32_t*>(&a[z]);
    const auto* ib = reinterpret_cast<const std::int32_t*>(&b[z]);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(ia[i], ib[i]) << "Z " << z << " int " << i;
    for (int i = 166; i < 170; ++i) EXPECT_EQ(ia[i], ib[i]) << "Z " << z << " nc";
    const auto* da = reinterpret_cast<const double*>(&a[z]);
    const auto* db = reinterpret_cast<const double*>(&b[z]);
    for (int i = 10; i < 133; ++i)
      if (i != 83 && i != 84) EXPECT_NEAR(da[i], db[i], tolerance) << "Z " << z << " double " << i;
  }
}

TEST_F(nddo_data_test, RecordLayoutAndPrintedLines) {
  if (!mp_master()) return;
  temp_file file(fixture());
  const std::string printed =
      capture_stdout([&] { nddo_read_data_file(file.path().c_str(), "nddo_data"); });
  EXPECT_EQ(printed,
            "\n nddo data file: '" + file.path() + "'\n model=0,5,1 na=2,3,4\n H C O Ti\n");
  ASSERT_EQ(dic_size("nddo_data"), 58520);
  std::vector<unsigned char> bytes(58520);
  dic_read("nddo_data", 0, bytes.data(), 58520);
  auto i32 = [&](int offset) {
    std::int32_t v;
    std::memcpy(&v, &bytes[offset], 4);
    return v;
  };
  auto f64 = [&](int offset) {
    double v;
    std::memcpy(&v, &bytes[offset], 8);
    return v;
  };
  const int C = 6 * 1064;
  EXPECT_EQ(i32(C + 0), 4);                  // nval: ne beyond L dropped
  EXPECT_EQ(i32(C + 4), 1);                  // L
  EXPECT_EQ(i32(C + 8), 4);                  // nbf
  EXPECT_EQ(i32(C + 12), 1);                 // ncf
  EXPECT_EQ(i32(C + 24), 0);                 // ne[2]
  EXPECT_EQ(i32(C + 48), 1);                 // kg 0-based
  EXPECT_EQ(i32(C + 52), 3);                 // ng
  EXPECT_EQ(i32(C + 60), 5);                 // model word 1
  EXPECT_EQ(i32(C + 68), 3);                 // na: second,
  EXPECT_EQ(i32(C + 72), 4);                 // third,
  EXPECT_EQ(i32(C + 76), 2);                 // first
  EXPECT_EQ(f64(C + 80), -37.5);             // E0
  EXPECT_EQ(f64(C + 280), 1.58);             // aq[0]
  EXPECT_EQ(f64(C + 288), 1.55);             // aq[1] = av[1]
  EXPECT_EQ(f64(C + 344 + 32 * 2 + 8), 2.0); // br[2][1]
  EXPECT_EQ(f64(C + 680), 5.67);             // ac[0][0]
  EXPECT_EQ(f64(C + 872), -11.3);            // ec[0][0]
  const int Ti = 22 * 1064;
  EXPECT_EQ(i32(Ti + 12), 6);              // ncf: two p shells
  EXPECT_EQ(f64(Ti + 680 + 48), 4.5);      // ac[1][0]
  EXPECT_EQ(f64(Ti + 872 + 48 + 8), -1.5); // ec[1][1]
  EXPECT_EQ(i32(7 * 1064 + 56), -1);       // absent element's model
  EXPECT_EQ(i32(7 * 1064 + 4), 0);
  for (int b = 0; b < 56; ++b) EXPECT_EQ(bytes[b], 0) << b; // Z = 0 untouched but model
}

// The Part's reading rules as one table: defaults, the copied br rows, the keyless core list.
TEST_F(nddo_data_test, DefaultsAndCopies) {
  if (!mp_master()) return;
  const auto d = parse(fixture());
  const nddo_element_record &H = d[1], &C = d[6], &Ti = d[22];
  struct row {
    const char* what;
    double got, want;
  } rows[] = {
      {"H aq = av", H.aq[0], 1.21},
      {"H bh", H.bh[0], 0.0},
      {"H cw", H.cw[0], 0.0},
      {"H bw", H.bw[0], 2.0},
      {"H bw beyond L", H.bw[1], 0.0},
      {"H br row 2", H.br[2][0], 0.3},
      {"C aq given", C.aq[0], 1.58},
      {"C aq[1] = av[1]", C.aq[1], 1.55},
      {"C cw given", C.cw[0], 0.4},
      {"C cw[1] default", C.cw[1], 0.0},
      {"C bw", C.bw[1], 1.6},
      {"C br row 1 copied", C.br[1][1], 2.0},
      {"C br row 2 copied", C.br[2][0], 1.0},
      {"C br row 3 empty", C.br[3][0], 0.0},
      {"Ti br row 2", Ti.br[2][2], 9.0},
      {"Ti keyless ac", Ti.ac[1][1], 3.1},
      {"Ti keyless ec", Ti.ec[1][0], -3.0},
      {"Ti ac[0][0]", Ti.ac[0][0], 0.0},
  };
  for (const row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
  EXPECT_EQ(C.kg, 1);
  EXPECT_EQ(H.kg, 0);
  EXPECT_EQ(Ti.nval, 4);
  EXPECT_EQ(Ti.nbf, 9);
  EXPECT_EQ(nddo_na(C, 0), 2);
  EXPECT_EQ(nddo_na(C, 1), 3);
  EXPECT_EQ(nddo_na(C, 2), 4);
}

// Written and read back: the same record to the eight printed decimals, with and without
// hydrogen (the writer takes the header from the lowest element present).
TEST_F(nddo_data_test, WriterReadsBack) {
  if (!mp_master()) return;
  const std::string without_h =
      edited(fixture(),
             fixture().substr(fixture().find(" atom = 1"),
                              fixture().find(" atom = 6") - fixture().find(" atom = 1")),
             "");
  for (const std::string& text : {fixture(), without_h}) {
    const auto d = parse(text);
    const std::string written = capture_stdout([&] { nddo_write_data_file(d.get(), "$nddo"); });
    EXPECT_EQ(written.rfind("$nddo\nmodel=0,5,1\nng=3\nna=2,3,4\n", 0), 0u) << written;
    const auto back = parse(written);
    expect_same(d.get(), back.get(), 1e-8);
    EXPECT_EQ(back[1].model[0], text == fixture() ? 0 : -1);
  }
  // Eight decimals: a value with more digits comes back rounded to them.
  const auto d = parse(edited(fixture(), "E0 = -37.5", "E0 = -37.123456789"));
  const auto back = parse(capture_stdout([&] { nddo_write_data_file(d.get(), "$nddo"); }));
  EXPECT_EQ(back[6].E0, -37.12345679);
}

// Faults of a file: each stops with a message that names the element, the key and the text.
TEST_F(nddo_data_test, Faults) {
  if (!mp_master()) return;
  struct fault {
    const char* from;
    const char* to;
    const char* message;
  } faults[] = {
      {"nr = 2, 2", "nr = 2, 2, 2", "atom=6 (C), key 'nr'"},
      {"nr = 2, 2", "nr = 2", "atom=6 (C), key 'nr'"},
      {"nr = 4, 4, 3", "nr = 4, 4, 2", "key 'nr': found '2'"},
      {"ne = 2, 2, 7", "ne = 2", "key 'ne'"},
      {" ng = 3", " ng = 5", "header, key 'ng': found '5'"},
      {" na = 2, 3, 4", " na = 2, 3, 5", "header, key 'na': found '5'"},
      {" na = 2, 3, 4", " na = 2, 3", "header, key 'na'"},
      {" model = 0, 5, 1", " model = 0, 5", "header, key 'model'"},
      {"kg = 2", "kg = 0", "key 'kg': found '0'"},
      {"kg = 2", "kg = 4", "key 'kg': found '4'"},
      {"  L = 2", "  L = 4", "atom=22 (Ti), key 'L': found '4'"},
      {"nc = 1", "nc = 7", "key 'nc': found '7'"},
      {"nc = 1", "nc = 2", "key 'nc': found 'n = 0'"},
      {"ec = -11.3", "ec = 11.3", "key 'ec': found '11.3"},
      {"  ac = 5.67\n", "", "atom=6 (C), key 'ac': found 'ec = -11.3'"},
      {"h = -1.1, -0.5", "h = -1.1", "atom=6 (C), key 'h'"},
      {"ah = 1.6, 1.5", "ah = 1.6, 1.5, 1.4", "key 'ah'"},
      {"br = 1, 2, 3, 4", "br = 1, 2, 3", "atom=22 (Ti), key 'br'"},
      {"av = 1.6, 1.55", "av = 1.6, x", "key 'av'"},
      {" atom = 22", " atom = 55", "key 'atom': found '55'"},
      {"$end", "$ende", "key 'atom': found '$ende'"},
      {"$end", "", "key '$end': found 'end of file'"},
      {"E0 = -57.0", "E0 = abc", "atom=22 (Ti), key 'E0': found 'abc'"},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(std::string(f.from) + " -> " + f.to);
    EXPECT_FATAL(parse(edited(fixture(), f.from, f.to)), f.message);
  }
  EXPECT_FATAL(parse("$other\n$end\n"), "no group '$nddo'");
  EXPECT_FATAL(nddo_read_data_file("/nonexistent/x.nddo", "nddo_data"),
               "file '/nonexistent/x.nddo'?");
}

// Names: a bare element selects the 95 distinct entries; duplicates once; a bad element number
// fails with the index of its name; an unknown rest selects nothing; the capacity holds.
TEST_F(nddo_data_test, ParameterSelection) {
  if (!mp_master()) return;
  const auto d = parse(fixture());
  std::vector<double*> refs(1024);
  auto select = [&](std::vector<const char*> names, int capacity = 1024) {
    return nddo_param_select(refs.data(), capacity, d.get(), names.data(), int(names.size()));
  };
  struct selection {
    std::vector<const char*> names;
    int result;
  } cases[] = {
      {{"8"}, 95},
      {{"6h0", "6h0"}, 1},
      {{"6br1", "6:1br1"}, 1},
      {{"6", "6e0", "1"}, 190},
      {{}, 0},
      {{"6xyz"}, 0},
      {{"6H0"}, 0},
      {{"6ac07"}, 0},
      {{"6h0", "0h0"}, -1},
      {{"6h0", "1h0", "55"}, -2},
      {{"h0"}, 0},
      {{" 6ac34", "6ec16"}, 2},
  };
  for (const selection& c : cases) {
    std::string all;
    for (const char* n : c.names) all += std::string(n) + " ";
    EXPECT_EQ(select(c.names), c.result) << all;
  }
  // "h0" alone has no element number: it fails as name 0, the same value as an empty list.
  ASSERT_EQ(select({"6h0", "1:2br1", "6ac12", "6ec34", " +6e0"}), 5);
  EXPECT_EQ(refs[0], &d[6].h[0]);
  EXPECT_EQ(refs[1], &d[1].br[1][1]);
  EXPECT_EQ(refs[2], &d[6].ac[1][0]);
  EXPECT_EQ(refs[3], &d[6].ec[3][0]);
  EXPECT_EQ(refs[4], &d[6].E0);
  EXPECT_EQ(select({"6", "1"}, 190), 190);
  EXPECT_FATAL(select({"6", "1", "8"}, 190), "'8' selects more than the 190 values");
}

} // namespace
} // namespace molvane
