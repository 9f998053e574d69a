// The force-field parameter file: the record the reader fills, the writer and its read-back,
// and the faults of a file.
#include "tests/semiempirical/mm_test_support.h"

#include "runtime/dic.h"

#include <gtest/gtest.h>

#include <cstring>

namespace molvane {
namespace {

using namespace testing;
using mm_data_test = store_test;

// The slot that partner type x takes in the row of type y, where the rows of type_bonds are 32
// wide. The order of arguments matters: slot(CM, C) indexes the row of C and slot(C, CM) the row
// of CM. It is -1 where no bond line joins the two types.
int slot(const mmdata_record& d, int x, int y) {
  return d.bond_slot[x + d.ntypes * y];
}

TEST_F(mm_data_test, RecordOfTheFixture) {
  if (!mp_master()) return;
  const auto d = mm_parse(file_text(mm_data_file("forcefield.mm")));
  EXPECT_EQ(d->ntypes, 5);
  EXPECT_EQ(d->nslots, 32);
  EXPECT_STREQ(d->type_name[4], "HW");
  // These values index the record's tables, so their order must be that of the fixture's type
  // section.
  enum { C, CM, H, OW, HW };
  // Bond lines 0 C-CM, 1 H-C, 2 CM-H: ends 2b on the second type, 2b+1 on the first.
  EXPECT_EQ(d->type_bonds[32 * C + slot(*d, CM, C)], 1);
  EXPECT_EQ(d->type_bonds[32 * CM + slot(*d, C, CM)], 0);
  EXPECT_EQ(d->type_bonds[32 * C + slot(*d, H, C)], 2);
  EXPECT_EQ(d->type_bonds[32 * H + slot(*d, C, H)], 3);
  // "H C ... -0.03" stored for the orientation C to H.
  EXPECT_EQ(d->bond_entry[1].values[2], 0.03);
  EXPECT_EQ(slot(*d, OW, C), -1);
  // "H CM C ... 0.040 0.015": written with the higher end type first, stored exchanged.
  const int a = d->angle_index[(32 * CM + slot(*d, H, CM)) * 32 + slot(*d, C, CM)];
  // A combination without an angle line would give a negative index, and the lookups below would
  // read before the array.
  ASSERT_GE(a, 0);
  // Both orders of the end slots must lead to the same entry, so a lookup need not sort the ends
  // first.
  EXPECT_EQ(a, d->angle_index[(32 * CM + slot(*d, C, CM)) * 32 + slot(*d, H, CM)]);
  EXPECT_EQ(d->angle_entry[a].values[3], 0.015);
  EXPECT_EQ(d->angle_entry[a].values[4], 0.040);
  EXPECT_EQ(d->torsion1_entry[1].ints[0], 3);
  EXPECT_EQ(d->pair_entry[mm_pair_index(C, H)].values[2], 3.0);
  EXPECT_EQ(d->atom_given[HW], 1);
}

// Both ends of the X-X line belong to X, yet only one may enter its row. If both did, the X-H end
// would move from slot 1 to slot 2.
TEST_F(mm_data_test, BondOfOneTypeTakesOneSlot) {
  if (!mp_master()) return;
  const auto d = mm_parse("$mmdata type X H bond X X 0 0 2.8 0.3 0 X H 0 0 2 0.3 0 $end\n");
  EXPECT_EQ(d->type_bonds[32 * 0 + 0], 1); // the X-X line, end 2b+1
  EXPECT_EQ(d->type_bonds[32 * 0 + 1], 3); // the X-H line
  EXPECT_EQ(d->type_bonds[32 * 0 + 2], -1);
  EXPECT_EQ(slot(*d, 0, 0), 0);
  // The reader accepts a type without an atom line and leaves its flag at 0; the run stops only
  // when an atom has such a type.
  EXPECT_EQ(d->atom_given[0], 0);
}

// The written record reads back into one that writes the same text and gives the same
// energies; bond lines have the lower type first; no pair lines.
TEST_F(mm_data_test, WriterReadsBack) {
  if (!mp_master()) return;
  const auto d = mm_parse(file_text(mm_data_file("forcefield.mm")));
  const std::string text = capture_stdout([&] { mm_write_data_file(*d); });
  const auto back = mm_parse(text);
  // Comparing the second writing with the first shows that one pass settles the order of types and
  // the signs.
  EXPECT_EQ(capture_stdout([&] { mm_write_data_file(*back); }), text);
  EXPECT_NE(text.find("\nC        H        0 0 2.06000000 0.34000000  0.03000000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nC        CM       H        0 0 1.91000000 0.08500000 0.01200000 "
                      "0.01500000 0.04000000\n"),
            std::string::npos);
  // The pair section comes out empty although pair_entry holds values, so the energies below also
  // show that the pair terms survive without pair lines.
  EXPECT_NE(text.find("\npair\n$end\n"), std::string::npos);
  for (const char* name : {"propane", "water_dimer"}) {
    const auto mol = mm_molecule(file_text(mm_data_file(std::string(name) + ".mol")));
    const mm_result r = mm_run(*d, *mol), s = mm_run(*back, *mol);
    // The comparisons are exact: printing the parameters must lose nothing that the energy,
    // gradient or Hessian depends on.
    EXPECT_EQ(r.energy, s.energy) << name;
    EXPECT_EQ(r.gradient, s.gradient) << name;
    EXPECT_EQ(r.hessian, s.hessian) << name;
  }
}

// Names run from T0 to T(n-1). The group stays open, so the caller adds further sections and
// "$end".
std::string many_types(int n) {
  std::string s = "$mmdata\ntype\n";
  for (int t = 0; t < n; ++t) s += " T" + std::to_string(t);
  return s + "\n";
}

// The message is only a fragment of the expected text; `what` labels the case in a failure report.
struct bad_file {
  const char* what;
  std::string text;
  const char* message;
};

TEST_F(mm_data_test, BadFilesStopWithTheirMessage) {
  if (!mp_master()) return;
  // Distinct pairs are needed, since a repeated pair stops with another message. 23 types give 23
  // * 24 / 2 = 276 of them, enough for 257, while no type reaches 32 partners, so the limit per
  // type does not strike first.
  std::string bonds257 = many_types(23) + "bond\n", bonds33 = many_types(34) + "bond\n";
  for (int i = 0, count = 0; i < 23 && count < 257; ++i)
    for (int j = 0; j <= i && count < 257; ++j, ++count)
      bonds257 += " T" + std::to_string(i) + " T" + std::to_string(j) + " 0 0 1 1 0\n";
  // T0 meets 33 different partners, one above its 32 slots, with far fewer bond lines than the
  // total limit.
  for (int j = 1; j <= 33; ++j) bonds33 += " T0 T" + std::to_string(j) + " 0 0 1 1 0\n";
  const std::string base = "$mmdata\ntype\n C H\nbond\n C H 0 0 2 0.3 0\n";
  // The C-C bond must come before the torsions, or the missing central bond would stop the reader
  // ahead of the count. Repeating one angle or torsion line is enough to reach the limits.
  std::string angles = base + "angle\n", torsions = base + "bond C C 0 0 2.9 0.3 0\ntorsion1\n";
  for (int k = 0; k < 2049; ++k) angles += " H C H 0 0 1.9 0.1 0 0 0\n";
  for (int k = 0; k < 8193; ++k) torsions += " H C C H 3 0 0 0.001 0\n";
  // The pair case has only 33 types, but T32 with T16 packs to 32 * 33 / 2 + 16 = 544, beyond the
  // last index 511. The position in "number 4 of 5" counts from the first number after the type
  // names.
  const bad_file cases[] = {
      {"a 129th type", many_types(129) + "$end\n", "N=129\n"},
      {"a name that is not a type", base + " C Z 0 0 1 1 0\n$end\n", "'Z'?\n"},
      {"a data line before the type section", "$mmdata\n C 0 0 1 2 3 4 5\n$end\n", "'C'?\n"},
      {"33 bonds of one type", bonds33 + "$end\n", "M=32\n"},
      {"257 bond lines", bonds257 + "$end\n", "Nij=512\n"},
      {"no group", "$other $end\n", "\n 'mmdata'?\n"},
      {"type twice", base + "type\n X\n$end\n", "\"type\" must be the first keyword"},
      {"type after another keyword", "$mmdata\natom\ntype\n C\n$end\n", "\"type\" must be"},
      {"a second bond line for one pair", base + " H C 0 0 2 0.3 0\n$end\n",
       "line 6: bond H C: a second bond line for these two types"},
      {"a number that does not scan", base + " C C 0 0 2.9 x 0\n$end\n",
       "bond C C: number 4 of 5 is 'x', not a number"},
      {"an integer that does not scan", base + "atom\n C 1.5 0 1 1 1 1 1\n$end\n",
       "atom C: number 1 of 7 is '1.5', not an integer"},
      {"too few numbers before $end", base + " C C 0 0 2.9\n$end\n",
       "the group ends where a number should stand"},
      {"end of the file inside an entry", base + " C C 0", "the file ends before \"$end\""},
      {"end of the file before $end", base, "the file ends before \"$end\""},
      {"a missing name at the end", base + "angle\n H C", "the file ends before \"$end\""},
      {"an angle without its bond", base + "angle\n H C C 0 0 1.9 0.1 0 0 0\n$end\n",
       "angle H C C: no bond C C on an earlier line"},
      {"a torsion1 without its bond", base + "torsion1\n H C C H 3 0 0 0.001 0\n$end\n",
       "no bond C C on an earlier line"},
      {"a torsion2 without its bond", base + "torsion2\n H C H C 3 0 0 0.001 0\n$end\n",
       "no bond C C on an earlier line"},
      {"2049 angle lines", angles + "$end\n", "more than 2048 angle lines"},
      {"8193 torsion1 lines", torsions + "$end\n", "more than 8192 torsion1 lines"},
      {"a pair at packed index 512 or beyond", many_types(33) + "pair\n T32 T16 0 0 1 1 1\n$end\n",
       "packed type indices below 512 only (this pair: 544)"},
      {"a type name of 32 characters", "$mmdata\ntype\n " + std::string(32, 'A') + "\n$end\n",
       "a type name has at most 31 characters"},
  };
  for (const bad_file& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FATAL(mm_parse(c.text), c.message);
  }
  EXPECT_FATAL(mm_read_data_file("/nonexistent/water.mm", "mmdata"),
               "\nfile '/nonexistent/water.mm'?\n");
}

// Comments in every section, "$end" right after a number, and the file name line; the record
// is stored whole under the name given.
TEST_F(mm_data_test, ReadsTheFileIntoTheStore) {
  if (!mp_master()) return;
  temp_file file("# leading comment\n$mmdata\ntype # the types\n C H # two\natom # energies\n"
                 " C 0 0 -1 0 1 1 0 # carbon\n#\nbond\n C H 0 0 2 0.3 0.01$end\n");
  const std::string out =
      capture_stdout([&] { mm_read_data_file(file.path().c_str(), "mm_test"); });
  EXPECT_EQ(out, "\n mm file: '" + file.path() + "'\n");
  EXPECT_EQ(dic_size("mm_test"), static_cast<std::int64_t>(sizeof(mmdata_record)));
  auto d = std::make_unique<mmdata_record>();
  dic_read("mm_test", 0, d.get(), sizeof(mmdata_record));
  // Two types means that the words of both comments in the type section were not taken for names.
  EXPECT_EQ(d->ntypes, 2);
  EXPECT_EQ(d->atom_entry[0].values[0], -1.0);
  // The last number touches "$end", so the reader has to split the two without a blank between
  // them.
  EXPECT_EQ(d->bond_entry[0].values[2], 0.01);
  EXPECT_EQ(d->atom_given[1], 0);
}

} // namespace
} // namespace molvane
