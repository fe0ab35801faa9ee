/*
 * Checks that a Seam holds an installed function pointer and that Overrides nest: an inner scope
 * hides the value beneath it, and its end uncovers that value again, even one installed while an
 * override stood.
 */
#include "Seam.h"

#include <gtest/gtest.h>

namespace {

int one() { return 1; }
int two() { return 2; }
int three() { return 3; }
using Fn = int (*)();

TEST(Seam, AnOverrideGivesBackTheLibrarysValueAlsoWhenTheLibraryAttachedMeanwhile) {
    Seam<Fn> seam;
    EXPECT_EQ(seam.get(), nullptr) << "nothing before the attach";
    {
        const Seam<Fn>::Override test(seam, two);
        seam.install(one);  // the attach of a test's first CT_init
        EXPECT_EQ(seam.get()(), 2) << "the test's value stands";
        {
            const Seam<Fn>::Override inner(seam, three);
            EXPECT_EQ(seam.get()(), 3);
        }
        EXPECT_EQ(seam.get()(), 2);
    }
    EXPECT_EQ(seam.get()(), 1);
    seam.install(three);
    EXPECT_EQ(seam.get()(), 3);
}

}  // namespace
