// A real print: a private CUPS server with a cups-pdf queue, printed to through QPrinter as the
// user's printer, and the PDF that the queue writes rendered back to check the page.
#include "PdfPage.h"

#include "Prerpintdlg.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPrinter>
#include <QPrinterInfo>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace {

const QString kPpd = QStringLiteral("/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd");
const QString kBackend = QStringLiteral("/usr/lib/cups/backend/cups-pdf");

// True only for a normal exit with code 0 within 30 seconds. Both channels are merged, so error
// text lands in `output` too.
bool runQuietly(const QString &program, const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ok = process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit &&
                    process.exitCode() == 0;
    // Filled on failure as well: start() puts lpadmin's words into the reason for skipping.
    if (output)
        *output = QString::fromUtf8(process.readAll());
    return ok;
}

bool writeText(const QString &path, const QString &text)
{
    QFile file(path);
    // The length is compared in UTF-8 bytes, which is what write() counts, not in characters.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(text.toUtf8()) == text.toUtf8().size();
}

// A cupsd of our own, on a socket in a temporary folder, with one cups-pdf queue; stopped by
// its pid when the object goes.
class PrivateCups
{
public:
    ~PrivateCups()
    {
        // Also the case when start() gave up before launching the server.
        if (m_cupsd.state() == QProcess::NotRunning)
            return;
        // Asks first and waits ten seconds, then kills. The process must be gone before the
        // members go, because its folder is deleted with them.
        m_cupsd.terminate();
        if (!m_cupsd.waitForFinished(10000)) {
            m_cupsd.kill();
            m_cupsd.waitForFinished(5000);
        }
    }

    // Empty on success, else why the server could not be had.
    QString start()
    {
        // Everything that may be missing on a machine is checked before anything is launched, and
        // comes back as a reason, so that the test is skipped rather than failed.
        if (geteuid() != 0)
            return QStringLiteral("cupsd and the cups-pdf backend need root");
        for (const QString &needed :
             {QStringLiteral("/usr/sbin/cupsd"), QStringLiteral("/usr/sbin/lpadmin"), kBackend, kPpd})
            if (!QFileInfo::exists(needed))
                return needed + QStringLiteral(" is not installed");
        if (!m_dir.isValid())
            return QStringLiteral("no temporary folder");
        const QString root = m_dir.path();
        // The filters run as lp and must reach the spool below this folder.
        QFile::setPermissions(root, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                        QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                        QFile::ExeOther);
        QDir().mkpath(root + QStringLiteral("/spool"));
        QDir().mkpath(root + QStringLiteral("/log"));
        // A single arg() fills every %1, so all these paths lie under the temporary folder, apart
        // from those of a system cupsd.
        const QString files = QStringLiteral("ServerRoot %1\nRequestRoot %1/spool\nCacheDir %1/cache\n"
                                             "StateDir %1/state\nErrorLog %1/log/error_log\n"
                                             "AccessLog %1/log/access_log\nPageLog %1/log/page_log\n"
                                             "Printcap %1/printcap\nSystemGroup root\n")
                                  .arg(root);
        // The server listens on the socket file alone, and its default policy asks for no login,
        // so lpadmin and lpstat run without a password prompt.
        const QString server = QStringLiteral("LogLevel warn\nListen %1\nBrowsing No\nWebInterface No\n"
                                              "DefaultAuthType None\n<Policy default>\n<Limit All>\n"
                                              "Order deny,allow\n</Limit>\n</Policy>\n")
                                   .arg(socket());
        if (!writeText(root + QStringLiteral("/cups-files.conf"), files) ||
            !writeText(root + QStringLiteral("/cupsd.conf"), server))
            return QStringLiteral("cannot write the server's configuration");

        m_cupsd.setProcessChannelMode(QProcess::MergedChannels);
        // With -f cupsd stays in the foreground, so m_cupsd remains the server itself and the
        // destructor can stop it.
        m_cupsd.start(QStringLiteral("/usr/sbin/cupsd"),
                      {QStringLiteral("-f"), QStringLiteral("-c"), root + QStringLiteral("/cupsd.conf"),
                       QStringLiteral("-s"), root + QStringLiteral("/cups-files.conf")});
        if (!m_cupsd.waitForStarted(10000))
            return QStringLiteral("cupsd does not start");
        QElapsedTimer clock;
        clock.start();
        // A started process is not yet a listening one. lpadmin can only connect once the socket
        // exists, so this polls every 50 ms and gives up after 15 seconds or as soon as cupsd has
        // exited.
        while (!QFileInfo::exists(socket())) {
            if (m_cupsd.state() == QProcess::NotRunning || clock.elapsed() > 15000)
                return QStringLiteral("cupsd stopped or opened no socket: ") +
                       QString::fromUtf8(m_cupsd.readAll());
            QTest::qWait(50);
        }
        QString output;
        // The place of -E matters: after -p it enables the queue and lets it accept jobs, before
        // it the same flag asks for encryption.
        if (!runQuietly(QStringLiteral("/usr/sbin/lpadmin"),
                        {QStringLiteral("-h"), socket(), QStringLiteral("-p"), queue(), QStringLiteral("-E"),
                         QStringLiteral("-v"), QStringLiteral("cups-pdf:/"), QStringLiteral("-P"), kPpd},
                        &output))
            return QStringLiteral("lpadmin failed: ") + output;
        return QString();
    }

    QString socket() const { return m_dir.path() + QStringLiteral("/cups.sock"); }
    // The process id keeps the names of two simultaneous runs apart.
    QString queue() const { return QStringLiteral("FocalisTest%1").arg(getpid()); }
    // True when the queue holds no job any more.
    bool idle() const
    {
        QString output;
        // A failing lpstat counts as not idle, so the caller goes on polling instead of taking an
        // unfinished job for a finished one.
        return runQuietly(QStringLiteral("lpstat"),
                          {QStringLiteral("-h"), socket(), QStringLiteral("-o"), queue()}, &output) &&
               output.trimmed().isEmpty();
    }

private:
    // Declared before the process, so it is destroyed after it.
    QTemporaryDir m_dir;
    QProcess m_cupsd;
};

// Where cups-pdf puts the jobs of the user running the tests ("Out" of its configuration).
QString pdfFolder()
{
    // Used when the configuration cannot be read or has no such line.
    QString out = QStringLiteral("/var/spool/cups-pdf/${USER}");
    QFile conf(QStringLiteral("/etc/cups/cups-pdf.conf"));
    if (conf.open(QIODevice::ReadOnly)) {
        for (const QByteArray &raw : conf.readAll().split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            // A commented-out line does not begin with "Out " and is passed over; of several
            // matching lines the last one wins. "Out /tmp/pdf" gives "/tmp/pdf".
            if (line.startsWith(QStringLiteral("Out ")))
                out = line.mid(4).trimmed();
        }
    }
    const passwd *user = getpwuid(geteuid());
    // Without a passwd entry the placeholders stay in the path as they are.
    if (user) {
        out.replace(QStringLiteral("${HOME}"), QString::fromLocal8Bit(user->pw_dir));
        out.replace(QStringLiteral("${USER}"), QString::fromLocal8Bit(user->pw_name));
    }
    return out;
}

// The PDFs of jobs whose title holds `stem` (cups-pdf names a job's file after its title).
QSet<QString> pdfsIn(const QString &folder, const QString &stem)
{
    const QStringList names =
        QDir(folder).entryList({QStringLiteral("*") + stem + QStringLiteral("*.pdf")}, QDir::Files);
    return QSet<QString>(names.begin(), names.end());
}

// Follows one job from the dialog to the finished file: start the server, select its queue, print,
// wait for a new PDF, render it, and compare picture and caption with the computed places.
TEST(CupsPrint, PrintsCentredPictureAndCaptionThroughACupsPdfQueue)
{
    PrivateCups cups;
    const QString why = cups.start();
    if (!why.isEmpty())
        GTEST_SKIP() << "CUPS cannot run here: " << why.toStdString();
    // Chosen before the first use of the print system in this process.
    qputenv("CUPS_SERVER", cups.socket().toLocal8Bit());
    // Shows that Qt asks the private server: the queue name exists only there.
    ASSERT_TRUE(QPrinterInfo::availablePrinterNames().contains(cups.queue()));

    TPrePrint dialog;
    dialog.printer().setPrinterName(cups.queue());
    // With PDF output the job would go to a file and not through the queue.
    ASSERT_EQ(dialog.printer().outputFormat(), QPrinter::NativeFormat);
    ASSERT_EQ(dialog.printer().printerName(), cups.queue());
    const QString folder = pdfFolder();
    const QString stem = QStringLiteral("cupscheck%1").arg(getpid());
    // Taken before printing, so that a leftover file of the same stem is not mistaken for this
    // job's result.
    const QSet<QString> before = pdfsIn(folder, stem);

    QImage picture(300, 200, QImage::Format_BGR888);
    picture.fill(Qt::red);
    const QString caption = stem + QStringLiteral(".png");
    ASSERT_TRUE(dialog.PrintPicture(picture, caption));

    QString printed;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 90000) {
        const QSet<QString> now = pdfsIn(folder, stem) - before;
        // Both conditions are needed: a file can show up while the backend is still writing it,
        // and the queue may be empty before the job has been seen. The listing comes first, then
        // the check that the job is over.
        if (!now.isEmpty() && cups.idle()) {
            printed = folder + QLatin1Char('/') + *now.begin();
            break;
        }
        QTest::qWait(200);
    }
    ASSERT_FALSE(printed.isEmpty()) << "no PDF appeared in " << folder.toStdString();

    constexpr int dpi = 100;
    const QImage page = renderPdf(printed, dpi);
    // Removed before the assertions that can end the test, since this folder is not a temporary
    // one.
    QFile::remove(printed);
    ASSERT_FALSE(page.isNull());
    const QPrinter &printer = dialog.printer();
    const QRect paint = printer.pageLayout().paintRectPixels(printer.resolution());
    // The dialog starts with centring on and stretching off, so 300 x 200 is printed at scale 3,
    // as 900 x 600 device pixels in the middle of the paint area.
    const QRect expected = onRendering(
        printer, QRect(QPoint((paint.width() - 900) / 2, (paint.height() - 600) / 2), QSize(900, 600)), dpi);
    const QRect red = inkBox(page, isRed);
    // Three pixels at 100 dpi are 0.03 inch, which allows for rounding along the filter chain.
    EXPECT_NEAR(red.left(), expected.left(), 3);
    EXPECT_NEAR(red.top(), expected.top(), 3);
    EXPECT_NEAR(red.right(), expected.right(), 3);
    EXPECT_NEAR(red.bottom(), expected.bottom(), 3);
    // Red ink cannot count as text: isRed wants a red value above 200, isDark one below 128.
    const QRect text = inkBox(page, isDark);
    ASSERT_FALSE(text.isNull());
    EXPECT_GT(text.top(), red.bottom());
    EXPECT_NEAR(text.center().x(), red.center().x(), 4);
}

} // namespace
