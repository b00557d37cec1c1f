#include <QtTest>
class Test_address_codec : public QObject { Q_OBJECT };
QTEST_APPLESS_MAIN(Test_address_codec)
#include "test_address_codec.moc"
