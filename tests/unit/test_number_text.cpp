#include <QtTest>
class Test_number_text : public QObject { Q_OBJECT };
QTEST_APPLESS_MAIN(Test_number_text)
#include "test_number_text.moc"
