#include "WriteBatch.h"

#include <QObject>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace quelmo;

TEST(WriteBatch, FlushesRunOnceTheOutermostBatchCloses)
{
    QObject owner;
    std::string ran;
    WriteBatch::defer(&owner, [&] { ran += "now;"; });
    EXPECT_EQ(ran, "now;");
    {
        WriteBatch outer;
        EXPECT_TRUE(WriteBatch::isOpen());
        WriteBatch::defer(&owner, [&] { ran += "a;"; });
        {
            WriteBatch inner;
            WriteBatch::defer(&owner, [&] {
                ran += "b;";
                // What a flush sets off joins the same closing.
                WriteBatch::defer(&owner, [&] { ran += "c;"; });
            });
        }
        EXPECT_EQ(ran, "now;");
    }
    EXPECT_EQ(ran, "now;a;b;c;");
    EXPECT_FALSE(WriteBatch::isOpen());
}

TEST(WriteBatch, TheFlushOfAnOwnerGoneIsSkipped)
{
    bool ran = false;
    {
        WriteBatch batch;
        auto owner = std::make_unique<QObject>();
        WriteBatch::defer(owner.get(), [&] { ran = true; });
        owner.reset();
    }
    EXPECT_FALSE(ran);
}
