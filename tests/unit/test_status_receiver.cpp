#include <QtTest>
class Test_status_receiver : public QObject { Q_OBJECT };
QTEST_APPLESS_MAIN(Test_status_receiver)
#include "test_status_receiver.moc"
