// The updater, controller and card against a real HTTP server on 127.0.0.1 serving a feed and
// archives signed by a key made here, installing into a temporary prefix.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sodium.h>

#include "TarWriter.h"
#include "app/TestApplication.h"
#include "defaults/MemoryDefaults.h"
#include "platform/Log.h"
#include "shell/AppModel.h"
#include "support/TempDir.h"
#include "updates/UpdateController.h"
#include "updates/UpdateSettingsRow.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;

void save(QWidget& widget, const QString& name)
{
    const QString directory = QStringLiteral(VANTORELLE_SOURCE_DIR "/docs/screenshots");
    QDir().mkpath(directory);
    widget.adjustSize();
    EXPECT_TRUE(widget.grab().save(directory + "/" + name + ".png"));
}

bool spinUntil(const std::function<bool()>& condition)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > 30'000) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Answers GET requests from a table of paths; counts what it was asked.
class Server : public QTcpServer
{
public:
    struct Answer
    {
        int status = 200;
        QByteArray body;
        QByteArray location; // a redirect's target
    };
    std::map<QString, Answer> answers;
    int requests = 0;

    Server()
    {
        EXPECT_TRUE(listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
            }
        });
    }
    QString url(const QString& path) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(serverPort()).arg(path);
    }

private:
    void serve(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        if (!buffer.contains("\r\n\r\n")) {
            return;
        }
        ++requests;
        const QString path = QString::fromLatin1(buffer.split(' ').value(1));
        m_buffers.erase(socket);
        const auto it = answers.find(path);
        const Answer answer = it == answers.end() ? Answer{404, "missing"} : it->second;
        const QByteArray location = answer.location.isEmpty() ? QByteArray() : "Location: " + answer.location + "\r\n";
        socket->write("HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\n" + location + "Content-Length: "
                      + QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body);
        socket->disconnectFromHost();
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
    std::map<QTcpSocket*, QByteArray> m_buffers;
};

struct FixedClock final : Clock
{
    Date now() const override { return dateFromSeconds(1'800'000'000); }
};

QString base64(const unsigned char* bytes, std::size_t size)
{
    return QByteArray(reinterpret_cast<const char*>(bytes), static_cast<qsizetype>(size)).toBase64();
}

struct ItemSpec
{
    QString build = QStringLiteral("6");
    QString description = QStringLiteral("<ul><li>Faster unlock</li></ul>");
    QString format = QStringLiteral("html");
    QString notesLink;
    bool informationOnly = false;
    QString displayVersion; // "1.<build>" when empty
};

// One install in a temporary prefix running build 5, a key pair, a server and the controller.
struct Rig
{
    QApplication& app = testApplication(); // before any QObject of the rig
    TempDir prefix{"vt-upd"};
    fs::path lib = prefix.path() / "lib";
    Server server;
    AppModel model;
    MemoryDefaults defaults;
    FixedClock clock;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    std::vector<fs::path> relaunched;
    bool relaunchStarts = true;
    std::unique_ptr<UpdateController> controller;

    Rig()
    {
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
        fs::create_directories(lib / "vantorelle-5");
        std::ofstream(lib / "vantorelle-5/vantorelle-app") << "old";
        fs::create_directory_symlink("vantorelle-5", lib / "vantorelle");
    }

    QString signature(const QByteArray& data)
    {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.constData()),
                             static_cast<unsigned long long>(data.size()), sk);
        return base64(sig, sizeof sig);
    }
    static QByteArray archive()
    {
        return QByteArray::fromStdString(test::TarWriter()
                                             .folder("lib/vantorelle/")
                                             .file("lib/vantorelle/vantorelle-app", "#!/bin/sh\nexit 0\n", 0755)
                                             .finish());
    }
    // Serves the feed with one item and `served` as its archive, signed as `signedData`.
    void publish(const ItemSpec& spec, const QByteArray& served, const QByteArray& signedData, qint64 length = -1)
    {
        const QString item
            = QStringLiteral(
                  "<item><title>Vantorelle %1</title><sparkle:version>%2</sparkle:version>"
                  "<sparkle:shortVersionString>%9</sparkle:shortVersionString>%3%4%5"
                  "<enclosure url=\"%6\" length=\"%7\" type=\"application/x-tar\" sparkle:edSignature=\"%8\"/></item>")
                  .arg(spec.build, spec.build)
                  .arg(spec.description.isEmpty()
                           ? QString()
                           : QStringLiteral("<description sparkle:format=\"%1\"><![CDATA[%2]]></description>")
                                 .arg(spec.format, spec.description))
                  .arg(spec.notesLink.isEmpty()
                           ? QString()
                           : QStringLiteral("<sparkle:releaseNotesLink>%1</sparkle:releaseNotesLink>")
                                 .arg(server.url(spec.notesLink)))
                  .arg(spec.informationOnly ? QStringLiteral("<sparkle:informationalUpdate/>") : QString())
                  .arg(server.url(QStringLiteral("/v.tar")))
                  .arg(length < 0 ? signedData.size() : length)
                  .arg(signature(signedData))
                  .arg(spec.displayVersion.isEmpty() ? QStringLiteral("1.") + spec.build
                                                     : spec.displayVersion.toHtmlEscaped());
        server.answers[QStringLiteral("/appcast.xml")]
            = {200,
               (QStringLiteral("<?xml version=\"1.0\"?><rss version=\"2.0\" "
                               "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">"
                               "<channel><title>Vantorelle</title>")
                + item + QStringLiteral("</channel></rss>"))
                   .toUtf8()};
        server.answers[QStringLiteral("/v.tar")] = {200, served};
    }
    void makeController(const QString& build = QStringLiteral("5"),
                        std::optional<Installation::Refusal> refusal = std::nullopt,
                        std::optional<QUrl> feed = std::nullopt)
    {
        Updater::Config config;
        config.feed = feed.value_or(QUrl(server.url(QStringLiteral("/appcast.xml"))));
        config.publicKey = base64(pk, sizeof pk);
        config.runningBuild = build;
        if (refusal) {
            config.installation = std::unexpected(*refusal);
        } else {
            config.installation = Installation::find(lib / ("vantorelle-" + build.toStdString()));
        }
        config.relaunch = [this](const fs::path& program) {
            relaunched.push_back(program);
            return relaunchStarts;
        };
        controller.reset();
        controller = std::make_unique<UpdateController>(
            UpdateController::Setup{.model = model,
                                    .defaults = defaults,
                                    .clock = clock,
                                    .updater = std::move(config),
                                    .displayVersion = QStringLiteral("1.") + build});
    }
    // Starts the updater (whose first check runs in the background) and waits until it is done.
    void startAndSettle()
    {
        controller->start();
        ASSERT_TRUE(spinUntil([&] {
            return (server.requests > 0 && controller->updater().canCheckForUpdates()) || model.updateReady();
        }));
    }
    std::optional<WhatsNew> record() { return WhatsNewStore(defaults, "pendingWhatsNew").load(); }
    std::set<std::string> libListing()
    {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(lib)) {
            names.insert(entry.path().lexically_relative(lib).string());
        }
        return names;
    }
};

TEST(Updater, FindsDownloadsChecksInstallsAndTheNewBuildShowsWhatsNewOnce)
{
    Rig rig;
    rig.publish({}, Rig::archive(), Rig::archive());
    rig.makeController();
    rig.startAndSettle();
    ASSERT_EQ(rig.model.updateReady(), QStringLiteral("1.6"));
    EXPECT_EQ(rig.controller->readySource(), UpdateController::ReadySource::driver);
    EXPECT_EQ(rig.record(), (WhatsNew{"1.6", "6", "<ul><li>Faster unlock</li></ul>", "html"}));
    EXPECT_EQ(fs::read_symlink(rig.lib / "vantorelle"), "vantorelle-5");

    rig.model.installUpdate();
    ASSERT_EQ(rig.relaunched, std::vector<fs::path>{rig.lib / "vantorelle/vantorelle-app"});
    EXPECT_EQ(fs::read_symlink(rig.lib / "vantorelle"), "vantorelle-6");
    EXPECT_EQ(fs::canonical(rig.relaunched[0]), fs::canonical(rig.lib / "vantorelle-6/vantorelle-app"));
    EXPECT_TRUE(fs::exists(rig.lib / "vantorelle-5/vantorelle-app"));
    EXPECT_EQ(fs::status(rig.relaunched[0]).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_TRUE(UpdateController::wasRelaunchedForUpdate(rig.defaults, rig.clock.now()));
    EXPECT_FALSE(UpdateController::wasRelaunchedForUpdate(rig.defaults, rig.clock.now()));

    // The new build starts: the card once, then never again.
    rig.makeController(QStringLiteral("6"));
    rig.controller->showWhatsNewIfDue();
    ASSERT_TRUE(rig.controller->whatsNew().panel());
    auto* ok = rig.controller->whatsNew().panel()->findChild<QPushButton*>(QStringLiteral("whatsNewOK"));
    ASSERT_TRUE(ok);
    ok->click();
    EXPECT_FALSE(rig.controller->whatsNew().panel());
    rig.makeController(QStringLiteral("6"));
    rig.controller->showWhatsNewIfDue();
    EXPECT_FALSE(rig.controller->whatsNew().panel());
}

TEST(Updater, AFailedRelaunchGoesBackAndLeavesNoRelaunchMark)
{
    Rig rig;
    rig.relaunchStarts = false;
    rig.publish({}, Rig::archive(), Rig::archive());
    rig.makeController();
    rig.startAndSettle();
    ASSERT_TRUE(rig.model.updateReady());
    rig.model.installUpdate();
    EXPECT_EQ(rig.relaunched.size(), 1u);
    EXPECT_EQ(fs::read_symlink(rig.lib / "vantorelle"), "vantorelle-5");
    // The next start of build 5 is an ordinary start, not the end of an update.
    EXPECT_FALSE(UpdateController::wasRelaunchedForUpdate(rig.defaults, rig.clock.now()));
}

TEST(Updater, FeedTextIsNeverShownAsMarkup)
{
    Rig rig;
    const QString hostile = QStringLiteral("<h1 style='font-size:400px'>6</h1>");
    rig.publish({.displayVersion = hostile}, Rig::archive(), Rig::archive());
    rig.makeController();
    rig.startAndSettle();
    ASSERT_EQ(rig.model.updateReady(), hostile);
    UpdateSettingsRow row(*rig.controller);
    ASSERT_TRUE(row.line()->text().contains(hostile));
    EXPECT_EQ(row.line()->textFormat(), Qt::PlainText);

    rig.model.installUpdate();
    rig.makeController(QStringLiteral("6"));
    rig.controller->showWhatsNewIfDue();
    ASSERT_TRUE(rig.controller->whatsNew().panel());
    for (const auto* label : rig.controller->whatsNew().panel()->findChildren<QLabel*>()) {
        if (label->text().contains(hostile)) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }
}

TEST(Updater, ARedirectIsFollowedOnlyToAnAllowedAddress)
{
    for (const char* target : {"/signed.tar", "http://u:pw@127.0.0.1:%1/signed.tar"}) {
        Rig rig;
        rig.publish({}, Rig::archive(), Rig::archive());
        const QString location = QString::fromLatin1(target).contains(u'%')
            ? QString::fromLatin1(target).arg(rig.server.serverPort())
            : rig.server.url(QString::fromLatin1(target));
        rig.server.answers[QStringLiteral("/v.tar")] = {302, {}, location.toUtf8()};
        rig.server.answers[QStringLiteral("/signed.tar")] = {200, Rig::archive()};
        rig.makeController();
        rig.startAndSettle();
        const bool allowed = !location.contains(u'@');
        EXPECT_EQ(rig.model.updateReady().has_value(), allowed) << target;
        EXPECT_EQ(rig.server.requests, allowed ? 3 : 2) << target;
    }
}

TEST(Updater, RefusedUpdatesWriteNothingAndTheRunningVersionStays)
{
    const QByteArray good = Rig::archive();
    const QByteArray escaping
        = QByteArray::fromStdString(test::TarWriter().file("lib/vantorelle/../../../escaped", "x").finish());
    struct Case
    {
        const char* what;
        ItemSpec spec;
        QByteArray served, signedData;
        UpdateCheckStatus check;
        const char* logged;
    };
    const Case cases[] = {
        {"wrong signature",
         {},
         good,
         good.left(good.size() - 1) + "x",
         UpdateCheckStatus::failed,
         "signature is not valid"},
        {"truncated", {}, good.left(good.size() - 700), good, UpdateCheckStatus::failed, "download incomplete"},
        {"escaping path", {}, escaping, escaping, UpdateCheckStatus::failed, "escapes the folder"},
        {"bad build name", {.build = QStringLiteral("7/x")}, good, good, UpdateCheckStatus::failed, "refused build"},
        {"not newer", {.build = QStringLiteral("5")}, good, good, UpdateCheckStatus::upToDate, "no update: "},
        {"older", {.build = QStringLiteral("4")}, good, good, UpdateCheckStatus::upToDate, "no update: "},
    };
    for (const auto& c : cases) {
        std::string log;
        applog::setSink([&](std::string_view, applog::Level, std::string_view line) { (log += line) += '\n'; });
        Rig rig;
        // The feed announces the length of the signed archive; a cut download falls short of it.
        rig.publish(c.spec, c.served, c.signedData, std::max(c.served.size(), c.signedData.size()));
        rig.makeController();
        const auto before = rig.libListing();
        rig.controller->start();
        ASSERT_TRUE(spinUntil([&] { return rig.controller->updater().canCheckForUpdates(); })) << c.what;
        rig.model.checkForUpdates();
        ASSERT_TRUE(spinUntil([&] {
            return rig.controller->updater().canCheckForUpdates()
                && rig.model.updateCheck() != UpdateCheckStatus::checking
                && rig.model.updateCheck() != UpdateCheckStatus::downloading;
        })) << c.what;
        EXPECT_EQ(rig.model.updateCheck(), c.check) << c.what;
        EXPECT_FALSE(rig.model.updateReady()) << c.what;
        EXPECT_EQ(rig.libListing(), before) << c.what;
        EXPECT_FALSE(fs::exists(rig.prefix.path() / "escaped")) << c.what;
        EXPECT_FALSE(fs::exists(rig.prefix.path().parent_path() / "escaped")) << c.what;
        EXPECT_TRUE(rig.relaunched.empty()) << c.what;
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.what << ": " << log;
        applog::setSink({});
    }
}

TEST(Updater, InformationOnlyDismissedNotesLinksAndReadyUpdatesSendNoRequest)
{
    {
        Rig rig;
        rig.publish({.informationOnly = true}, Rig::archive(), Rig::archive());
        rig.makeController();
        rig.startAndSettle();
        EXPECT_EQ(rig.server.requests, 1); // the feed only
        EXPECT_FALSE(rig.model.updateReady());
        EXPECT_EQ(rig.model.updateCheck(), UpdateCheckStatus::idle);
    }
    struct Case
    {
        const char* link;
        int status;
        std::string notes;
        std::optional<std::string> format;
    };
    const Case cases[] = {
        {"/notes.MD", 200, "## Changes", "markdown"},
        {"/notes.txt", 200, "plain", "plain-text"},
        {"/notes", 200, "<p>x</p>", "html"},
        {"/notes.md", 404, "", std::nullopt},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.publish({.description = {}, .notesLink = QString::fromLatin1(c.link)}, Rig::archive(), Rig::archive());
        rig.server.answers[QString::fromLatin1(c.link)] = {c.status, QByteArray::fromStdString(c.notes)};
        rig.makeController();
        bool settled = false;
        QObject::connect(rig.controller.get(), &UpdateController::releaseNotesSettled, [&] { settled = true; });
        rig.startAndSettle();
        ASSERT_TRUE(rig.model.updateReady()) << c.link;
        ASSERT_TRUE(spinUntil([&] { return settled; })) << c.link;
        EXPECT_EQ(rig.record(), (WhatsNew{"1.6", "6", c.status == 200 ? c.notes : "", c.format})) << c.link;
        // With an update ready a check asks nothing.
        rig.model.checkForUpdates();
        rig.controller->checkForUpdates();
        QCoreApplication::processEvents();
        EXPECT_EQ(rig.server.requests, 3) << c.link;
    }
}

TEST(Updater, BackgroundChecksSetUpToDateButLeaveErrorsOut)
{
    Rig rig;
    rig.publish({.build = QStringLiteral("5")}, Rig::archive(), Rig::archive());
    rig.makeController();
    rig.startAndSettle();
    EXPECT_EQ(rig.model.updateCheck(), UpdateCheckStatus::upToDate);

    rig.server.answers[QStringLiteral("/appcast.xml")] = {500, "broken"};
    rig.model.setUpdateCheck(UpdateCheckStatus::idle);
    const int before = rig.server.requests;
    rig.controller->updater().checkForUpdatesInBackground();
    ASSERT_TRUE(
        spinUntil([&] { return rig.server.requests > before && rig.controller->updater().canCheckForUpdates(); }));
    EXPECT_EQ(rig.model.updateCheck(), UpdateCheckStatus::idle);
    rig.model.checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return rig.model.updateCheck() == UpdateCheckStatus::failed; }));
}

TEST(Updater, InstallAndWhatsNewWaitForTheDialogToClose)
{
    Rig rig;
    rig.publish({}, Rig::archive(), Rig::archive());
    rig.makeController();
    rig.startAndSettle();
    ASSERT_TRUE(rig.model.updateReady());
    rig.model.setDialogOpen(true);
    rig.model.installUpdate();
    rig.model.installUpdate();
    QCoreApplication::processEvents();
    EXPECT_TRUE(rig.relaunched.empty());
    EXPECT_TRUE(rig.controller->gate().deferred());
    rig.model.setDialogOpen(false);
    ASSERT_TRUE(spinUntil([&] { return !rig.relaunched.empty(); }));
    rig.model.setDialogOpen(true);
    rig.model.setDialogOpen(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.relaunched.size(), 1u);

    // The new build: the card waits while a dialog is open.
    rig.makeController(QStringLiteral("6"));
    rig.model.setDialogOpen(true);
    rig.controller->showWhatsNewIfDue();
    QCoreApplication::processEvents();
    EXPECT_FALSE(rig.controller->whatsNew().panel());
    rig.model.setDialogOpen(false);
    ASSERT_TRUE(spinUntil([&] { return rig.controller->whatsNew().panel() != nullptr; }));
    EXPECT_TRUE(rig.controller->whatsNew().panel()->findChild<QWidget*>(QStringLiteral("whatsNewNotes")));
    save(*rig.controller->whatsNew().panel(), QStringLiteral("whats-new-card"));
}

TEST(Updater, StaysOffWithoutAFeedOrAWritablePrefixAndTheSettingsSaySo)
{
    std::vector<std::string> lines;
    applog::setSink([&](std::string_view, applog::Level, std::string_view line) { lines.emplace_back(line); });
    Rig rig;
    rig.makeController(QStringLiteral("5"),
                       Installation::Refusal{Installation::Refusal::Kind::packageManager, "/usr/lib is not writable"});
    rig.controller->start();
    {
        UpdateSettingsRow row(*rig.controller);
        EXPECT_TRUE(row.line()->text().contains(QStringLiteral("package manager")));
        EXPECT_TRUE(row.button()->isHidden());
    }
    rig.model.checkForUpdates();
    rig.makeController(QStringLiteral("5"), std::nullopt, QUrl());
    rig.controller->start();
    {
        UpdateSettingsRow row(*rig.controller);
        EXPECT_FALSE(row.line()->text().contains(QStringLiteral("package manager")));
        EXPECT_TRUE(row.button()->isHidden());
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.server.requests, 0);

    rig.makeController();
    rig.controller->start();
    UpdateSettingsRow ownRow(*rig.controller);
    EXPECT_FALSE(ownRow.button()->isHidden());
    EXPECT_EQ(ownRow.line()->text(), QStringLiteral("Version 1.5"));
    save(ownRow, QStringLiteral("settings-update-row"));
    ownRow.button()->click();
    EXPECT_EQ(ownRow.line()->text(), QStringLiteral("Checking for updates…"));
    ASSERT_TRUE(spinUntil([&] { return rig.model.updateCheck() == UpdateCheckStatus::failed; }));
    EXPECT_EQ(ownRow.line()->text(), QStringLiteral("The update check failed"));

    // A feed address with credentials is refused, and the password is never logged.
    rig.makeController(QStringLiteral("5"), std::nullopt, QUrl(QStringLiteral("https://u:secret@e.org/a.xml")));
    rig.controller->start();
    EXPECT_FALSE(rig.controller->updater().started());

    applog::setSink({});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.at(0), "updater did not start: /usr/lib is not writable");
    EXPECT_EQ(lines.at(2), "updater did not start: no update feed is configured");
    EXPECT_TRUE(lines.back().starts_with("updater did not start: ")) << lines.back();
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
}

TEST(Appcast, PicksTheGreatestNewerBuildAndReadsEveryField)
{
    const QByteArray feed = R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>
<item><title>Nine</title><sparkle:version>9</sparkle:version><enclosure url="https://e.org/9.tar" length="9"/></item>
<item><title>Ten</title><sparkle:version>10</sparkle:version><sparkle:shortVersionString>1.10</sparkle:shortVersionString>
  <description sparkle:format="markdown">* New</description>
  <sparkle:releaseNotesLink>https://e.org/10.md</sparkle:releaseNotesLink>
  <enclosure url="https://e.org/10.tar" length="1234" type="application/x-tar" sparkle:edSignature="c2ln"/></item>
<item><title>No build</title><enclosure url="https://e.org/x.tar" length="1"/></item>
<item><title>Enclosure build</title><enclosure url="https://e.org/8.tar" length="8" sparkle:version="8"/></item>
</channel></rss>)";
    const auto items = Appcast::parse(feed);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ(items->at(2).version, QStringLiteral("8"));
    EXPECT_EQ(items->at(0).displayVersion, QStringLiteral("9"));

    struct Case
    {
        const char* running;
        const char* expected; // nothing when empty
    };
    for (const Case c : {Case{"1", "10"}, Case{"9", "10"}, Case{"10", ""}, Case{"11", ""}}) {
        const auto chosen = Appcast::newest(*items, QString::fromLatin1(c.running));
        EXPECT_EQ(chosen ? chosen->version : QString(), QString::fromLatin1(c.expected)) << c.running;
    }
    const auto ten = *Appcast::newest(*items, QStringLiteral("9"));
    EXPECT_EQ(ten.displayVersion, QStringLiteral("1.10"));
    EXPECT_EQ(ten.description, QStringLiteral("* New"));
    EXPECT_EQ(ten.descriptionFormat, QStringLiteral("markdown"));
    EXPECT_EQ(ten.releaseNotesLink, QUrl(QStringLiteral("https://e.org/10.md")));
    EXPECT_EQ(ten.length, 1234);
    EXPECT_EQ(ten.edSignature, QStringLiteral("c2ln"));
    EXPECT_FALSE(ten.informationOnly);

    EXPECT_FALSE(Appcast::parse("<rss><channel><item>"));
    for (const auto& [url, allowed] : std::vector<std::pair<const char*, bool>>{{"https://e.org/a", true},
                                                                                {"http://127.0.0.1:8000/a", true},
                                                                                {"http://e.org/a", false},
                                                                                {"http://localhost/a", false},
                                                                                {"file:///etc/passwd", false},
                                                                                {"ftp://e.org/a", false},
                                                                                {"https://u:pw@e.org/a", false},
                                                                                {"https://token@e.org/a", false}}) {
        EXPECT_EQ(Appcast::allowedURL(QUrl(QString::fromLatin1(url))), allowed) << url;
    }
}

} // namespace
} // namespace vantorelle
