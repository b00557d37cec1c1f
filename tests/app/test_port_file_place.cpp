// Which folder holds the port file: beside the program, except for a copy that
// runs from the install folder, which keeps it in the configuration folder.
#include "serial/port_file_place.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

class TestPortFilePlace : public QObject
{
    Q_OBJECT

private slots:
    void folder_data();
    void folder();
};

void TestPortFilePlace::folder_data()
{
    // Places below a fresh folder: usr/bin is the install folder, bin a link
    // to it (a merged /usr), build/app a build tree, portable an unpacked copy.
    QTest::addColumn<QString>("programDir");
    QTest::addColumn<QString>("xdgConfigHome");
    QTest::addColumn<QString>("expected"); // "" stands for the fresh folder

    QTest::newRow("build tree") << u"build/app"_s << u"/cfg"_s << u"build/app"_s;
    QTest::newRow("portable folder") << u"portable"_s << u""_s << u"portable"_s;
    QTest::newRow("installed, XDG_CONFIG_HOME set")
        << u"usr/bin"_s << u"/cfg"_s << u"/cfg/motor485"_s;
    QTest::newRow("installed, XDG_CONFIG_HOME with a slash at the end")
        << u"usr/bin"_s << u"/cfg/"_s << u"/cfg/motor485"_s;
    QTest::newRow("installed, no XDG_CONFIG_HOME")
        << u"usr/bin"_s << u""_s << u"home/.config/motor485"_s;
    QTest::newRow("installed, relative XDG_CONFIG_HOME is ignored")
        << u"usr/bin"_s << u"cfg"_s << u"home/.config/motor485"_s;
    QTest::newRow("installed, started through a link to the folder")
        << u"bin"_s << u"/cfg"_s << u"/cfg/motor485"_s;
}

void TestPortFilePlace::folder()
{
    QFETCH(QString, programDir);
    QFETCH(QString, xdgConfigHome);
    QFETCH(QString, expected);

    QTemporaryDir root;
    QDir dir(root.path());
    for (const QString &sub : {u"usr/bin"_s, u"build/app"_s, u"portable"_s, u"home"_s})
        QVERIFY(dir.mkpath(sub));
    QVERIFY(QFile::link(dir.filePath(u"usr/bin"_s), dir.filePath(u"bin"_s)));

    const QString found = portFileFolder(dir.filePath(programDir), dir.filePath(u"usr/bin"_s),
                                         xdgConfigHome, dir.filePath(u"home"_s));
    QCOMPARE(found, expected.startsWith(u'/') ? expected : dir.filePath(expected));
}

QTEST_GUILESS_MAIN(TestPortFilePlace)
#include "test_port_file_place.moc"
