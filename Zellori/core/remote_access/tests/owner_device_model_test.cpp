// The owner's device rows: a new list moves, updates, inserts and removes rows in place, so the
// row of a device that stays is the same row before and after, and the roles carry the fields.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QPersistentModelIndex>
#include <QSignalSpy>

#include "Zellori/core/remote_access/owner_device_model.h"

namespace zellori {
namespace {

using Model = RemoteAccessOwnerDeviceModel;

// The text fields other than status derive from the id, so two calls with the same arguments give
// equal devices and a row with mixed-up fields would show. Status is the one field a test varies
// to make an update.
RemoteAccessOwnerDevice device(const std::string& id, const std::string& status = "pending") {
    return {id, "Studio " + id, "user-" + id, 3, status, "SHA256:" + id};
}

QString idAt(const Model& model, int row) {
    return model.data(model.index(row), Model::DeviceIdRole).toString();
}

// Every change the model announces, and its own consistency checked after each.
class OwnerDeviceModel : public ::testing::Test {
protected:
    // The tester checks the model on each of its signals and, in Fatal mode, aborts the test
    // program at the first inconsistency. The spies attach before any test sets a list, so they
    // also count the signals of the first one.
    OwnerDeviceModel()
        : tester_(&model, QAbstractItemModelTester::FailureReportingMode::Fatal),
          inserted(&model, &Model::rowsInserted),
          removed(&model, &Model::rowsRemoved),
          moved(&model, &Model::rowsMoved),
          changed(&model, &Model::dataChanged),
          reset(&model, &Model::modelReset),
          counted(&model, &Model::countChanged) {}

    // Called after the starting list is set, so that the counts that follow belong to the next
    // setDevices alone.
    void clearSpies() {
        for (QSignalSpy* spy : {&inserted, &removed, &moved, &changed, &reset, &counted})
            spy->clear();
    }

    // Declared before the tester and the spies because they are constructed with its address. It
    // is also destroyed after them.
    Model model;
    QAbstractItemModelTester tester_;
    QSignalSpy inserted, removed, moved, changed, reset, counted;
};

TEST_F(OwnerDeviceModel, RolesAreNamedAfterTheDeviceFields) {
    model.setDevices({{"d1", "Studio", "bob", 7, "active", "SHA256:Xy/z+1"}});
    const QHash<int, QByteArray> names = model.roleNames();
    const QModelIndex row = model.index(0);
    // Looks a role up by its name, as a view would. The fallback of -1 matters because the default
    // would be 0, which is Qt::DisplayRole, and a missing name would then be read as a real role.
    const auto role = [&](const QByteArray& name) { return model.data(row, names.key(name, -1)); };
    EXPECT_EQ(names.size(), 6);
    EXPECT_EQ(role("deviceId"), QStringLiteral("d1"));
    EXPECT_EQ(role("name"), QStringLiteral("Studio"));
    EXPECT_EQ(role("user"), QStringLiteral("bob"));
    EXPECT_EQ(role("version"), qint64(7));
    EXPECT_EQ(role("status"), QStringLiteral("active"));
    EXPECT_EQ(role("hostKeyFingerprint"), QStringLiteral("SHA256:Xy/z+1"));
    EXPECT_FALSE(model.data(row, Qt::DisplayRole).isValid());
}

TEST_F(OwnerDeviceModel, NewDevicesAreInsertedInListOrder) {
    model.setDevices({device("a"), device("b")});
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(idAt(model, 0), "a");
    EXPECT_EQ(idAt(model, 1), "b");
    // Two rows give two insertions, but countChanged comes once for the whole update.
    EXPECT_EQ(inserted.count(), 2);
    EXPECT_EQ(counted.count(), 1);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(removed.count(), 0);
}

TEST_F(OwnerDeviceModel, ADeviceThatStaysKeepsItsRowAndIsUpdatedInPlace) {
    model.setDevices({device("a"), device("b")});
    const QPersistentModelIndex b(model.index(1));
    clearSpies();

    // Device a goes, b stays with a new status and c is new. Removing row 0 first leaves b at row
    // 0, then inserting c at row 0 pushes b back to row 1. The row numbers below hold for that
    // order; with the insertion first, a would be removed from row 1.
    model.setDevices({device("c"), device("b", "active")});
    ASSERT_TRUE(b.isValid());
    EXPECT_EQ(b.row(), 1);
    EXPECT_EQ(b.data(Model::StatusRole), QStringLiteral("active"));
    EXPECT_EQ(idAt(model, 0), "c");
    ASSERT_EQ(removed.count(), 1);
    // Argument 1 of rowsRemoved and rowsInserted is the first row affected, after the parent
    // index.
    EXPECT_EQ(removed[0][1].toInt(), 0);
    ASSERT_EQ(inserted.count(), 1);
    EXPECT_EQ(inserted[0][1].toInt(), 0);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 1);
    EXPECT_EQ(counted.count(), 0) << "two rows before and after";
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(model.list(), (std::vector{device("c"), device("b", "active")}));
}

TEST_F(OwnerDeviceModel, ReorderedDevicesAreMovedNotRecreated) {
    model.setDevices({device("a"), device("b"), device("c")});
    const QPersistentModelIndex a(model.index(0)), b(model.index(1)), c(model.index(2));
    clearSpies();

    // Bringing c to the front can be done with one move, but the number of moves is left open.
    // What must hold is that the persistent indexes follow their devices and that no other kind of
    // change is announced.
    model.setDevices({device("c"), device("a"), device("b")});
    EXPECT_EQ(c.row(), 0);
    EXPECT_EQ(a.row(), 1);
    EXPECT_EQ(b.row(), 2);
    EXPECT_GE(moved.count(), 1);
    EXPECT_EQ(inserted.count() + removed.count() + changed.count() + reset.count(), 0);
}

TEST_F(OwnerDeviceModel, TheSameListChangesNothing) {
    model.setDevices({device("a"), device("b")});
    clearSpies();
    model.setDevices({device("a"), device("b")});
    for (QSignalSpy* spy : {&inserted, &removed, &moved, &changed, &reset, &counted})
        EXPECT_EQ(spy->count(), 0);
}

TEST_F(OwnerDeviceModel, GoneDevicesAreRemoved) {
    model.setDevices({device("a"), device("b"), device("c")});
    const QPersistentModelIndex b(model.index(1));
    clearSpies();

    model.setDevices({device("b")});
    EXPECT_EQ(b.row(), 0);
    // Devices a and c are not neighbours, so their rows go in two removals.
    EXPECT_EQ(removed.count(), 2);
    EXPECT_EQ(counted.count(), 1);
    model.setDevices({});
    EXPECT_EQ(model.rowCount(), 0);
    // A persistent index turns invalid once its row is removed, which tells a removal from a row
    // that was merely reused.
    EXPECT_FALSE(b.isValid());
}

// With an id listed twice, a row can no longer be matched to one device by id alone. These steps
// go from a, b, a to b, a and then to a, a, and check the resulting list. Which rows are kept is
// left open, though the tester still checks the signals on the way.
TEST_F(OwnerDeviceModel, ADeviceListedTwiceLeavesExactlyTheList) {
    model.setDevices({device("a"), device("b"), device("a")});
    EXPECT_EQ(model.list(), (std::vector{device("a"), device("b"), device("a")}));
    model.setDevices({device("b"), device("a")});
    EXPECT_EQ(model.list(), (std::vector{device("b"), device("a")}));
    model.setDevices({device("a"), device("a")});
    EXPECT_EQ(model.list(), (std::vector{device("a"), device("a")}));
}

}  // namespace
}  // namespace zellori
