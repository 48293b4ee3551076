/*
 * Drives the list's scroll arithmetic without a widget: a model gets a size and a line height,
 * takes messages and scroll codes, and its numbers are compared. The top line runs from 0 to the
 * message count less the whole lines of a page, and the position is the top's truncated percentage
 * of that range, or 100 when everything fits. AddMessage returns how many old messages dropped
 * out, which tells how far the top must move back. At position 100 the list follows new messages;
 * below it the top stays on its message, and a held box suspends following until the release.
 */
#include "scroll_model.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// A window of `lines` whole lines of 10 pixels (plus a partial one).
ScrollModel Window(int32_t lines, int32_t messages) {
    ScrollModel model;
    // The 7 extra pixels are less than a line, so a model that rounded up would show one line too
    // many in the tests built on this.
    model.Create(400, lines * 10 + 7, 10);
    for (int32_t i = 0; i < messages; ++i) model.AddMessage();
    return model;
}

TEST(ScrollModel, LinesPerPageCountsWholeLinesOnly) {
    struct Case {
        int32_t height, lineHeight, expected;
    };
    // Around the boundary, 207 and 200 pixels both give 20 lines and 9 gives none. A line height
    // of 0 must give 0 instead of a division by zero.
    for (const Case& c :
         {Case{207, 10, 20}, Case{200, 10, 20}, Case{9, 10, 0}, Case{0, 10, 0}, Case{100, 0, 0}}) {
        ScrollModel model;
        model.Create(400, c.height, c.lineHeight);
        EXPECT_EQ(model.LinesPerPage(), c.expected) << c.height << "/" << c.lineHeight;
    }
}

TEST(ScrollModel, FollowingKeepsNewestOnLastLineAndDropsOldestPast500) {
    ScrollModel model = Window(20, 0);
    int32_t dropped = 0;
    for (int i = 0; i < 500; ++i) dropped += model.AddMessage();
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(model.AddMessage(), 1);  // the 501st
    EXPECT_EQ(model.Count(), 500);
    // 500 messages less 20 lines: the newest is on the last whole line.
    EXPECT_EQ(model.m_topLine, 480);
    EXPECT_EQ(model.m_scrollPos, 100);
    EXPECT_TRUE(model.m_barVisible);
    EXPECT_EQ(model.m_barPos, 100);
}

TEST(ScrollModel, FewerMessagesThanLinesKeepsTopAndBarHidden) {
    ScrollModel model = Window(20, 5);
    EXPECT_EQ(model.m_topLine, 0);
    EXPECT_FALSE(model.m_barVisible);
    EXPECT_TRUE(model.Following());
    // Scrolling while everything fits changes neither the top nor the state.
    EXPECT_TRUE(model.Scroll(ScrollModel::Code::LineDown));
    EXPECT_EQ(model.m_topLine, 0);
    EXPECT_FALSE(model.m_barVisible);
    EXPECT_EQ(model.m_scrollPos, 100);
}

TEST(ScrollModel, ScrollOnEmptyListChangesNothing) {
    ScrollModel model = Window(20, 0);
    for (auto code : {ScrollModel::Code::LineUp, ScrollModel::Code::PageDown,
                      ScrollModel::Code::ThumbReleased}) {
        EXPECT_FALSE(model.Scroll(code, 30));
        EXPECT_EQ(model.m_topLine, 0);
        EXPECT_EQ(model.m_scrollPos, 100);
        EXPECT_FALSE(model.m_barVisible);
    }
}

TEST(ScrollModel, ScrollCodesMoveAndClampTheTopLine) {
    // 120 messages, 20 lines: the top runs 0..100.
    struct Case {
        int32_t startTop;
        ScrollModel::Code code;
        int32_t thumb;
        int32_t top, pos;
    };
    using C = ScrollModel::Code;
    const Case cases[] = {
        {100, C::LineUp, 0, 99, 99},
        {99, C::LineDown, 0, 100, 100},
        {100, C::LineDown, 0, 100, 100},
        {50, C::PageUp, 0, 30, 30},
        {10, C::PageUp, 0, 0, 0},
        {90, C::PageDown, 0, 100, 100},
        {0, C::ThumbReleased, 50, 50, 50},
        {0, C::ThumbReleased, 100, 100, 100},
        {70, C::ThumbReleased, 0, 0, 0},
        {0, C::ThumbReleased, 29, 29, 28},  // 29 / 100 * 100 truncates to 28
        {37, C::Other, 80, 37, 37},
    };
    for (const Case& c : cases) {
        ScrollModel model = Window(20, 120);
        // Set directly, past the model's own bookkeeping, so the position still says 100. Scroll
        // must work it out anew from the top, even for Other, which ignores the thumb value: top
        // 37 of 100 gives 37.
        model.m_topLine = c.startTop;
        EXPECT_TRUE(model.Scroll(c.code, c.thumb));
        EXPECT_EQ(model.m_topLine, c.top)
            << "from " << c.startTop << " code " << static_cast<int>(c.code);
        EXPECT_EQ(model.m_scrollPos, c.pos);
        EXPECT_EQ(model.m_barPos, c.pos);
        EXPECT_TRUE(model.m_barVisible);
    }
}

// Browsing a full list, the oldest messages drop out and the rest stay on their lines:
// the top line follows the drop, down to the oldest remaining one.
TEST(ScrollModel, BrowsingFullListKeepsTheSameMessagesOnTheirLines) {
    struct Case {
        const char* name;
        int32_t limit;
        int32_t releaseAt;  // where the user put the list
        int32_t arrivals;
        int32_t top;  // after the arrivals
    };
    const Case cases[] = {
        {"a page up, three arrivals", 500, 95, 3, 453},
        {"at the top: the oldest remaining shows", 500, 0, 3, 0},
        {"a longer list", 2000, 50, 10, 980},
    };
    for (const Case& c : cases) {
        ScrollModel model;
        model.Create(400, 20 * 10 + 7, 10);
        model.SetLimit(c.limit);
        for (int32_t i = 0; i < c.limit; ++i) model.AddMessage();
        ASSERT_TRUE(model.Scroll(ScrollModel::Code::ThumbReleased, c.releaseAt)) << c.name;
        const int32_t before = model.m_topLine;
        int32_t dropped = 0;
        for (int i = 0; i < c.arrivals; ++i) dropped += model.AddMessage();
        EXPECT_EQ(dropped, c.arrivals) << c.name;
        EXPECT_EQ(model.Count(), c.limit) << c.name;
        EXPECT_EQ(model.m_topLine, c.top) << c.name;
        // Ties the literal above to the rule: one line back for each message dropped, stopping at
        // 0.
        EXPECT_EQ(model.m_topLine, std::max(before - dropped, 0)) << c.name;
        EXPECT_FALSE(model.Following()) << c.name;
        EXPECT_EQ(model.m_barPos, model.m_scrollPos) << c.name;
    }
    // Back to the last whole line: follows again.
    ScrollModel model = Window(20, 500);
    // From 480 a page up gives 460, and the arrival's drop 459, so the release at 100 really has
    // to bring the list back to its end.
    ASSERT_TRUE(model.Scroll(ScrollModel::Code::PageUp));
    model.AddMessage();
    ASSERT_TRUE(model.Scroll(ScrollModel::Code::ThumbReleased, 100));
    EXPECT_TRUE(model.Following());
    model.AddMessage();
    // Still 480: the list is full, so one message leaves as one arrives and the last top doesn't
    // change.
    EXPECT_EQ(model.m_topLine, 480);
}

TEST(ScrollModel, BrowsingBelowFullListDoesNotFollow) {
    ScrollModel model = Window(20, 100);
    ASSERT_TRUE(model.Scroll(ScrollModel::Code::ThumbReleased, 50));
    // Half of the 80 possible tops. The next message makes the range 81, so the position slips to
    // 49 though the top stays.
    EXPECT_EQ(model.m_topLine, 40);
    model.AddMessage();  // 101 messages, top stays
    EXPECT_EQ(model.m_topLine, 40);
    EXPECT_EQ(model.m_scrollPos, 49);  // 40 / 81 * 100, truncated
}

// The user holds the box while messages arrive: nothing moves until the
// release, which puts the list where the box was let go.
TEST(ScrollModel, HeldThumbKeepsTheListUntilReleased) {
    struct Case {
        const char* name;
        int32_t messages;
        int32_t browseAt;  // a release before the hold; -1: following
        int32_t arrivals;
        int32_t releaseAt;
        int32_t top, pos;
    };
    const Case cases[] = {
        {"following, released at 50", 120, -1, 1, 50, 50, 49},  // 101 * 0.5, then 50 / 101
        {"following, released where it was", 120, -1, 1, 100, 101, 100},
        {"following a full list", 500, -1, 3, 50, 240, 50},
        {"browsing a full list at 95, released at 20", 500, 95, 1, 20, 96, 20},
        {"browsing below a full list", 100, 50, 5, 50, 42, 49},  // 85 * 0.5, then 42 / 85
    };
    for (const Case& c : cases) {
        ScrollModel model = Window(20, c.messages);
        if (c.browseAt >= 0) {
            ASSERT_TRUE(model.Scroll(ScrollModel::Code::ThumbReleased, c.browseAt));
        }
        model.HoldThumb();
        // A copy of the whole model, taken once the hold has begun, to measure the arrivals
        // against.
        const ScrollModel before = model;
        int32_t dropped = 0;
        for (int i = 0; i < c.arrivals; ++i) dropped += model.AddMessage();
        EXPECT_TRUE(model.ThumbHeld()) << c.name;
        // The lines stay on their messages: the top follows what dropped out.
        EXPECT_EQ(model.m_topLine, before.m_topLine - dropped) << c.name;
        EXPECT_EQ(model.m_scrollPos, before.m_scrollPos) << c.name;
        EXPECT_EQ(model.m_barPos, before.m_barPos) << c.name;
        EXPECT_TRUE(model.m_barVisible) << c.name;

        ASSERT_TRUE(model.Scroll(ScrollModel::Code::ThumbReleased, c.releaseAt));
        EXPECT_FALSE(model.ThumbHeld()) << c.name;
        EXPECT_EQ(model.m_topLine, c.top) << c.name;
        EXPECT_EQ(model.m_scrollPos, c.pos) << c.name;
        EXPECT_EQ(model.m_barPos, c.pos) << c.name;
        // Released: messages move the list again by the usual rules.
        const int32_t top = model.m_topLine;
        const int32_t drop = model.AddMessage();
        const int32_t last = model.Count() - model.LinesPerPage();
        // Only a release at position 100 follows again, moving the top from 101 to 102. The other
        // tops just give way to the drop, 240 to 239 in a full list and unchanged below the limit.
        EXPECT_EQ(model.m_topLine, c.pos == 100 ? last : top - drop) << c.name;
    }
}

TEST(ScrollModel, ReleaseOnAnEmptyListEndsTheHold) {
    ScrollModel model = Window(20, 0);
    model.HoldThumb();
    EXPECT_FALSE(model.Scroll(ScrollModel::Code::ThumbReleased, 40));
    // The hold must end even though Scroll reports false; if it stayed on, later messages would
    // not move the list.
    EXPECT_FALSE(model.ThumbHeld());
}

TEST(ScrollModel, TallerWindowThenLineDownShowsAllAndHidesBar) {
    ScrollModel model = Window(20, 30);
    ASSERT_TRUE(model.m_barVisible);
    ASSERT_EQ(model.m_topLine, 10);
    // Resize alone leaves the top and the bar as they were. The next scroll finds that 30 messages
    // fit 40 lines and puts both right.
    model.Resize(400, 400);           // 40 lines now
    EXPECT_TRUE(model.m_barVisible);  // left as it was until the next event
    EXPECT_EQ(model.m_topLine, 10);
    ASSERT_TRUE(model.Scroll(ScrollModel::Code::LineDown));
    EXPECT_EQ(model.m_topLine, 0);
    EXPECT_FALSE(model.m_barVisible);
}

TEST(ScrollModel, WindowLowerThanOneLineHasNoPage) {
    ScrollModel model;
    model.Create(400, 5, 10);
    for (int i = 0; i < 3; ++i) model.AddMessage();
    EXPECT_EQ(model.LinesPerPage(), 0);
    // With a page of 0 lines the last top equals the count, one past the newest message at index
    // 2; a line up lands on that message.
    EXPECT_EQ(model.m_topLine, 3);  // nothing of it is drawn
    EXPECT_TRUE(model.Scroll(ScrollModel::Code::LineUp));
    EXPECT_EQ(model.m_topLine, 2);
}

}  // namespace
