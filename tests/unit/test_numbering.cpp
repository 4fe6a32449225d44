// Every country's plan: numbers as callers type them, to the decision and the dial string.
// The numbers come from the regulators' ranges for drama and fiction (Ofcom 020 7946 0xxx,
// 0909 879 0xxx; ACMA 02 5550 xxxx, 0491 570 xxx, 1800 160 401, 1900 654 321; Arcep
// 01 99 00 xx xx); for Germany and the Netherlands, numbers the metadata calls valid fixed
// lines (030 901820, 020 794 6012).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "numbering.hpp"
#include "policy.hpp"

using namespace quor;

namespace {

Plan plan_of(const char* bbs_number) {
    Plan plan;
    std::string why;
    EXPECT_TRUE(plan_of_bbs_number(bbs_number, plan, why)) << bbs_number << ": " << why;
    return plan;
}

struct Row {
    const char* typed;
    const char* dial;     // empty when refused
    const char* refusal;  // the first log text when refused
};

void check_rows(const char* bbs_number, const NumberRules& rules, const std::vector<Row>& rows) {
    const Plan plan = plan_of(bbs_number);
    for (const Row& r : rows) {
        const Screened s = screen_typed(r.typed, plan, rules);
        const std::string refusal = s.refusals.empty() ? "" : s.refusals.front().log_text;
        EXPECT_EQ(refusal, r.refusal) << bbs_number << " typed '" << r.typed << "'";
        if (*r.dial != '\0') {
            EXPECT_EQ(s.dial, r.dial) << bbs_number << " typed '" << r.typed << "'";
        }
    }
}

const NumberRules LOCAL_ONLY{DEFAULT_TYPES, false, false};
const NumberRules NATIONAL{DEFAULT_TYPES, false, true};
const NumberRules WORLD{DEFAULT_TYPES, true, true};

}  // namespace

TEST(Numbering, GreatBritain) {
    check_rows("+44 20 7946 0000", NATIONAL,
               {
                   {"020 7946 0123", "02079460123", ""},
                   {"+44 20 7946 0123", "02079460123", ""},
                   {"0044 20 7946 0123", "02079460123", ""},
                   {"7946 0123", "02079460123", ""},      // in the BBS's area code
                   {"(020) 7946-0123", "02079460123", ""},
                   {"01534 456789", "01534456789", ""},   // Jersey: +44, so national
                   {"999", "", "No Emergency Numbers"},
                   {"112", "", "No Emergency Numbers"},
                   {"111", "", "No Short Numbers"},
                   {"118 118", "", "No Short Numbers"},
                   {"0909 879 0123", "", "No Premium Rate Numbers"},
                   {"0808 157 0123", "", "No Toll Free Numbers"},
                   {"070 1234 5678", "", "No Personal Numbers"},
                   {"0300 123 4567", "", "No UAN Numbers"},
                   {"020 7946 1234", "", "No 1234 Numbers"},
                   {"020 7946", "", "Invalid Number"},
                   {"", "", "Invalid Number"},
                   {"+1 212 555 0123", "", "No International Numbers"},
                   {"0012125550123", "", "No International Numbers"},
               });
    check_rows("+44 20 7946 0000", WORLD, {{"+1 212 555 0123", "0012125550123", ""}});
    // Outside the BBS's area code is long distance.
    check_rows("+44 20 7946 0000", LOCAL_ONLY,
               {{"020 7946 0123", "02079460123", ""}, {"01534 456789", "", "No Long Distance Numbers"}});
}

TEST(Numbering, Australia) {
    check_rows("+61 2 5550 0000", NATIONAL,
               {
                   {"02 5550 0123", "0255500123", ""},
                   {"(02) 5550 0123", "0255500123", ""},
                   {"5550 0123", "0255500123", ""},
                   {"+61 2 5550 0123", "0255500123", ""},
                   {"000", "", "No Emergency Numbers"},
                   {"112", "", "No Emergency Numbers"},
                   {"0491 570 156", "", "No Mobile Numbers"},
                   {"1800 160 401", "", "No Toll Free Numbers"},
                   {"1900 654 321", "", "No Premium Rate Numbers"},
                   {"+1 212 555 0123", "", "No International Numbers"},
               });
    check_rows("+61 2 5550 0000", WORLD, {{"+1 212 555 0123", "001112125550123", ""}});
    NumberRules mobile = NATIONAL;
    mobile.types |= type_bit(NumberType::mobile);
    check_rows("+61 2 5550 0000", mobile, {{"0491 570 156", "0491570156", ""}});
}

TEST(Numbering, FranceGermanyNetherlands) {
    check_rows("+33 1 99 00 00 00", NATIONAL,
               {
                   {"01 99 00 01 23", "0199000123", ""},
                   {"+33 1 99 00 01 23", "0199000123", ""},
                   {"15", "", "No Emergency Numbers"},
                   {"112", "", "No Emergency Numbers"},
                   {"01 99 00 12 34", "", "No 1234 Numbers"},
               });
    check_rows("+49 30 901820", NATIONAL,
               {
                   {"030 901820", "030901820", ""},
                   {"+49 30 901820", "030901820", ""},
                   {"110", "", "No Emergency Numbers"},
                   {"0900 1234567", "", "No Premium Rate Numbers"},
               });
    check_rows("+31 20 794 6000", NATIONAL,
               {
                   {"020 794 6012", "0207946012", ""},
                   {"794 6012", "0207946012", ""},
                   {"010 794 6012", "0107946012", ""},
                   {"112", "", "No Emergency Numbers"},
                   {"06 1234 5678", "", "No Mobile Numbers"},
                   {"0900 1234567", "", "No Premium Rate Numbers"},
               });
    check_rows("+31 20 794 6000", LOCAL_ONLY, {{"010 794 6012", "", "No Long Distance Numbers"}});
}

// A country with no one international prefix cannot dial abroad, whatever screen.cfg says
// (a +800 number was once taken, and its dial string was the number without any prefix).
TEST(Numbering, AbroadOnlyWithAnInternationalPrefix) {
    Plan chile;
    std::string why;
    ASSERT_TRUE(plan_of_country("CL", chile, why));
    NumberRules rules = WORLD;
    rules.types |= LIFTABLE_TYPES;
    for (const char* typed : {"+ 800 20018080", "+1 212 555 0123"}) {
        const Screened s = screen_typed(typed, chile, rules);
        ASSERT_EQ(s.refusals.size(), 1u) << typed;
        EXPECT_EQ(s.refusals[0].log_text, "No International Numbers") << typed;
    }
}

// The door dials only a form the plan reads back as the same number: Gabon's national format
// puts a 0 before the number that the plan, with no trunk prefix, reads as part of another.
TEST(Numbering, DialledFormIsTheSameNumber) {
    Plan gabon;
    std::string why;
    ASSERT_TRUE(plan_of_country("GA", gabon, why));
    const Screened s = screen_typed("2339823", gabon, NATIONAL);
    ASSERT_TRUE(s.parsed);
    EXPECT_EQ(number_key_of(s.dial, gabon), s.international);
    EXPECT_EQ(s.dial, "2339823");
}

// One key however the number was written, as the limits, the patterns and user.dat see it.
TEST(Numbering, OneKeyPerNumber) {
    const Plan london = plan_of("+44 20 7946 0000");
    for (const char* written : {"020 7946 0123", "+44 20 7946 0123", "0044 20 7946 0123", "7946 0123",
                                "02079460123"})
        EXPECT_EQ(number_key_of(written, london), "+442079460123") << written;
    EXPECT_EQ(number_key_of("0012125550123", london), "+12125550123");
    EXPECT_EQ(number_key_of("NULL", london), "");
}

TEST(Numbering, PlanOfScreenCfgWords) {
    Plan plan;
    std::string why;
    ASSERT_TRUE(plan_of_bbs_number("+44 20 7946 0000", plan, why));
    EXPECT_EQ(plan.region, "GB");
    EXPECT_EQ(plan.calling_code, 44);
    EXPECT_EQ(plan.area, "20");
    EXPECT_EQ(plan.trunk, "0");
    ASSERT_TRUE(plan_of_bbs_number("+1 212 555 0100", plan, why));
    EXPECT_TRUE(plan.north_american());
    EXPECT_EQ(plan.area, "212");
    ASSERT_TRUE(plan_of_country("nl", plan, why));
    EXPECT_EQ(plan.calling_code, 31);
    EXPECT_EQ(plan.area, "");
    for (const char* bad : {"020 7946 0000", "+44 20 7946", "+999 1234", "+44 20 7946 0000 x", ""})
        EXPECT_FALSE(plan_of_bbs_number(bad, plan, why)) << bad;
    for (const char* bad : {"XX", "GBR", "", "4"}) EXPECT_FALSE(plan_of_country(bad, plan, why)) << bad;
}

TEST(Numbering, PatternsOfAPlan) {
    const Plan london = plan_of("+44 20 7946 0000");
    const std::pair<const char*, const char*> good[] = {
        {"0909*", "+44909*"},
        {"+44 909*", "+44909*"},
        {"020 7946 0123", "+442079460123"},
        {"+1 212*", "+1212*"},
        {"*", "*"},
        {"+4*", "+4*"},
    };
    for (const auto& [text, normal] : good) {
        std::string why;
        EXPECT_EQ(plan_pattern(text, london, why), normal) << text << ": " << why;
    }
    for (const char* bad : {"909*", "020 7946", "+999*", "+44 20 7946 01234", "0*9", "0909x*", "2+44*",
                            // written with the international prefix, or longer than any number
                            "0044 909*", "00*", "001 212*", "+44 20 7946 01234*"}) {
        std::string why;
        EXPECT_EQ(plan_pattern(bad, london, why), "") << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
    // Australia's international prefix is 0011.
    std::string why;
    EXPECT_EQ(plan_pattern("0011 44*", plan_of("+61 2 5550 0000"), why), "");
    EXPECT_NE(why.find("international prefix"), std::string::npos) << why;
    // A national prefix that only looks like the start of one stays good: Sapporo's 011 in
    // Japan, whose international prefix is 010.
    Plan japan;
    ASSERT_TRUE(plan_of_country("JP", japan, why));
    EXPECT_EQ(plan_pattern("01*", japan, why), "+811*") << why;
    EXPECT_EQ(plan_pattern("011 2*", japan, why), "+81112*") << why;
}

// The North American rules take the plan's word on area codes that are not geographic or
// belong to another country of the plan.
TEST(Numbering, NorthAmericanAreaCodes) {
    const Plan none;
    for (const char* refused : {"5005550188", "6005550188", "7005550188", "2425550188", "8765550188",
                                "6585550188", "5295550188"})
        EXPECT_TRUE(north_american_refused(refused, none)) << refused;
    for (const char* taken : {"2125550188", "4165550188", "7875550188", "3405550188"})
        EXPECT_FALSE(north_american_refused(taken, none)) << taken;
    Plan jamaica;
    std::string why;
    ASSERT_TRUE(plan_of_country("JM", jamaica, why));
    EXPECT_FALSE(north_american_refused("6585550188", jamaica));
    EXPECT_TRUE(north_american_refused("2125550188", jamaica));
}
