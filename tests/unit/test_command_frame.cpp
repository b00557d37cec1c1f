#include <QtTest>
class Test_command_frame : public QObject { Q_OBJECT };
QTEST_APPLESS_MAIN(Test_command_frame)
#include "test_command_frame.moc"
