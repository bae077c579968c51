// The updater, controller and card against a real HTTP server on 127.0.0.1 serving a feed and
// archives signed by a key made here, installing into a temporary prefix.
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <sodium.h>

#include "TarWriter.h"
#include "app/TestApplication.h"
#include "defaults/MemoryDefaults.h"
#include "platform/Log.h"
#include "shell/AppModel.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"
#include "updates/UpdateController.h"
#include "updates/UpdateSettingsRow.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Check = UpdateCheckStatus;

void save(QWidget& widget, const QString& name)
{
    QCoreApplication::processEvents(); // layout requests still queued would show in the picture
    widget.adjustSize();
    EXPECT_TRUE(widget.grab().save(VANTORELLE_SOURCE_DIR "/docs/screenshots/" + name + ".png"));
}

// The server and the updater share this thread: events run while waiting.
bool spinUntil(const std::function<bool()>& condition)
{
    return QTest::qWaitFor(condition, 30'000);
}

// Answers GET requests from a table of paths, 404 for the rest; status 0 never answers. Counts requests.
struct Server : QTcpServer
{
    struct Answer
    {
        int status = 200;
        QByteArray body, location; // location: a redirect's target
    };
    std::map<QString, Answer> answers;
    int requests = 0;

    Server()
    {
        EXPECT_TRUE(listen(QHostAddress::LocalHost, 0));
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request = QByteArray()]() mutable {
                    if ((request += socket->readAll()).contains("\r\n\r\n")) {
                        ++requests;
                        const auto it = answers.find(QString::fromLatin1(request.split(' ').value(1)));
                        reply(socket, it == answers.end() ? Answer{404} : it->second);
                    }
                });
            }
        });
    }
    QString url(const QString& path) const { return "http://127.0.0.1:" + QString::number(serverPort()) + path; }
    static void reply(QTcpSocket* socket, const Answer& answer)
    {
        if (answer.status != 0) {
            const QByteArray location = answer.location.isEmpty() ? "" : "Location: " + answer.location + "\r\n";
            socket->write("HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\n" + location + "Content-Length: "
                          + QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body);
            socket->disconnectFromHost();
        }
    }
};

const QByteArray good = QByteArray::fromStdString(
    test::TarWriter().folder("lib/vantorelle/").file("lib/vantorelle/vantorelle-app", "#!/bin/sh\n", 0755).finish());

// The feed's item: the build, its version text, and what else the item carries.
struct Item
{
    QString build = "6", displayVersion = "1.6";
    QString extra = R"(<description sparkle:format="html"><![CDATA[<ul><li>Faster unlock</li></ul>]]></description>)";
};

// One install in a temporary prefix running build 5, a key pair, the server and the controller.
struct Rig
{
    QApplication& app = testApplication(); // before any QObject of the rig
    TempDir prefix{"vt-upd"};
    fs::path lib = prefix.path() / "lib";
    Server server;
    AppModel model;
    MemoryDefaults defaults;
    SystemClock clock;
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    std::vector<fs::path> relaunched;
    bool relaunchStarts = true;
    std::unique_ptr<UpdateController> controller;
    std::string log; // a line each

    Rig()
    {
        applog::setSink([this](auto, auto, std::string_view line) { (log += line) += '\n'; });
        EXPECT_GE(sodium_init(), 0);
        crypto_sign_keypair(pk, sk);
        test::writeFile(lib / "vantorelle-5/vantorelle-app", "old");
        fs::create_directory_symlink("vantorelle-5", lib / "vantorelle");
    }
    ~Rig() { applog::setSink({}); }
    // Serves a feed with one item whose archive answers as `archive`, announced and signed as `signedData`.
    void publish(const Item& item, const Server::Answer& archive = {200, good}, const QByteArray& signedData = good)
    {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(signedData.data()),
                             static_cast<unsigned long long>(signedData.size()), sk);
        const QString feed
            = QStringLiteral(R"(<rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>)"
                             R"(<item><sparkle:version>%1</sparkle:version><sparkle:shortVersionString>%2)"
                             R"(</sparkle:shortVersionString>%3<enclosure url="%4" length="%5" )"
                             R"(sparkle:edSignature="%6"/></item></channel></rss>)")
                  .arg(item.build, item.displayVersion.toHtmlEscaped(), item.extra, server.url("/v.tar"),
                       QString::number(signedData.size()),
                       QString::fromLatin1(QByteArray(reinterpret_cast<char*>(sig), sizeof sig).toBase64()));
        server.answers["/appcast.xml"] = {200, feed.toUtf8()};
        server.answers["/v.tar"] = archive;
    }
    void makeController(
        const QString& build = "5", const std::function<void(Updater::Config&)>& adjust = [](auto&) {})
    {
        Updater::Config config{.feed = server.url("/appcast.xml"),
                               .publicKey = QByteArray(reinterpret_cast<char*>(pk), sizeof pk).toBase64(),
                               .runningBuild = build,
                               .installation = Installation::find(lib / ("vantorelle-" + build.toStdString())),
                               .relaunch = [this](const fs::path& program) {
                                   relaunched.push_back(program);
                                   return relaunchStarts;
                               }};
        adjust(config);
        controller.reset();
        controller = std::make_unique<UpdateController>(
            UpdateController::Setup{model, defaults, clock, std::move(config), "1." + build});
    }
    // Starts the updater (whose first check runs in the background) and waits until it is done.
    void startAndSettle()
    {
        const int before = server.requests;
        controller->start();
        ASSERT_TRUE(spinUntil([&] {
            return (server.requests > before && controller->updater().canCheckForUpdates()) || model.updateReady();
        }));
    }
    std::optional<WhatsNew> record() { return WhatsNewStore(defaults, "pendingWhatsNew").load(); }
};

TEST(Updater, FindsDownloadsInstallsAfterTheDialogRelaunchesAndShowsWhatsNewOnce)
{
    Rig rig;
    // The archive comes through a redirect to an allowed address.
    rig.publish({}, {302, {}, rig.server.url("/signed.tar").toUtf8()});
    rig.server.answers["/signed.tar"] = {200, good};
    rig.makeController();
    rig.startAndSettle();
    ASSERT_EQ(rig.model.updateReady(), "1.6");
    EXPECT_EQ(rig.record(), (WhatsNew{"1.6", "6", "<ul><li>Faster unlock</li></ul>", "html"}));
    EXPECT_EQ(fs::read_symlink(rig.lib / "vantorelle"), "vantorelle-5");
    // With an update ready a check asks nothing.
    rig.model.checkForUpdates();
    rig.controller->updater().checkForUpdatesInBackground();
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.server.requests, 3);

    SCOPED_TRACE("the install waits for the dialog; a relaunch that fails goes back");
    rig.relaunchStarts = false;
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
    EXPECT_EQ(fs::read_symlink(rig.lib / "vantorelle"), "vantorelle-5");
    // The next start of build 5 is an ordinary start, not the end of an update.
    EXPECT_FALSE(UpdateController::wasRelaunchedForUpdate(rig.defaults, rig.clock.now()));

    SCOPED_TRACE("checked again, installed and relaunched");
    rig.relaunchStarts = true;
    rig.model.checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return rig.model.updateReady().has_value(); }));
    rig.model.installUpdate();
    ASSERT_EQ(rig.relaunched.size(), 2u);
    EXPECT_EQ(rig.relaunched[1], rig.lib / "vantorelle/vantorelle-app");
    EXPECT_EQ(fs::read_symlink(rig.lib / "vantorelle"), "vantorelle-6");
    EXPECT_TRUE(UpdateController::wasRelaunchedForUpdate(rig.defaults, rig.clock.now()));
    EXPECT_FALSE(UpdateController::wasRelaunchedForUpdate(rig.defaults, rig.clock.now()));

    SCOPED_TRACE("the new build shows the card once the dialog closes, and never again");
    rig.makeController("6");
    rig.model.setDialogOpen(true);
    rig.controller->showWhatsNewIfDue();
    QCoreApplication::processEvents();
    EXPECT_FALSE(rig.controller->whatsNew().panel());
    rig.model.setDialogOpen(false);
    ASSERT_TRUE(spinUntil([&] { return rig.controller->whatsNew().panel() != nullptr; }));
    QWidget& panel = *rig.controller->whatsNew().panel();
    EXPECT_TRUE(panel.findChild<QWidget*>("whatsNewNotes"));
    // The feed's text is never read as markup.
    const auto plain
        = [](QLabel* label) { return label->text().contains("1.6") && label->textFormat() == Qt::PlainText; };
    EXPECT_EQ(std::ranges::count_if(panel.findChildren<QLabel*>(), plain), 1);
    save(panel, "whats-new-card");
    auto* ok = panel.findChild<QPushButton*>("whatsNewOK");
    ASSERT_TRUE(ok);
    ok->click();
    EXPECT_FALSE(rig.controller->whatsNew().panel());
    rig.makeController("6");
    rig.controller->showWhatsNewIfDue();
    EXPECT_FALSE(rig.controller->whatsNew().panel());
}

TEST(Updater, RefusedUpdatesWriteNothingAndTheRunningVersionStays)
{
    const QByteArray withCredentials = "http://u:pw@127.0.0.1:%1/signed.tar";
    struct Case
    {
        const char* what;
        Item item;
        Check check;
        int requests;
        const char* logged;
        Server::Answer archive = {200, good};
        QByteArray signedData = good; // announced as the archive's length
    };
    // clang-format off
    const Case cases[] = {
        {"wrong signature", {}, Check::idle, 2, "signature is not valid", {200, good}, good.chopped(1) + "x"},
        {"truncated", {}, Check::idle, 2, "download incomplete", {200, good.chopped(700)}},
        {"larger than announced", {}, Check::idle, 2, "larger than announced", {200, good + good}},
        {"no answer", {}, Check::idle, 2, "did not answer in time", {0}},
        {"redirect with credentials", {}, Check::idle, 2, "update failed: ", {302, {}, withCredentials}},
        {"bad build name", {.build = "7/x"}, Check::idle, 1, "refused build"},
        {"not newer", {.build = "5"}, Check::upToDate, 1, "no update: "},
        {"information only", {.extra = "<sparkle:informationalUpdate/>"}, Check::idle, 1, "information-only"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        Server::Answer archive = c.archive;
        archive.location.replace("%1", QByteArray::number(rig.server.serverPort()));
        rig.publish(c.item, archive, c.signedData);
        rig.makeController("5",
                           [&](Updater::Config& config) { config.downloadDeadline = archive.status ? 10min : 300ms; });
        rig.startAndSettle();
        EXPECT_EQ(rig.model.updateCheck(), c.check);
        EXPECT_EQ(rig.server.requests, c.requests);
        // Nothing but the running version and its link.
        EXPECT_EQ(std::distance(fs::recursive_directory_iterator(rig.lib), fs::recursive_directory_iterator()), 3);
        EXPECT_TRUE(rig.log.contains(c.logged)) << rig.log;
    }
}

TEST(Updater, ReleaseNotesLinksAreFetchedAndKeptWithTheirFormat)
{
    const std::tuple<const char*, int, std::string, std::optional<std::string>> cases[] = {
        {"/notes.MD", 200, "## Changes", "markdown"},
        {"/notes.txt", 200, "plain", "plain-text"},
        {"/notes", 200, "<p>x</p>", "html"},
        {"/notes.md", 404, "", std::nullopt},
    };
    Rig rig;
    for (const auto& [link, status, notes, format] : cases) {
        SCOPED_TRACE(link);
        rig.publish({.extra = "<sparkle:releaseNotesLink>" + rig.server.url(link) + "</sparkle:releaseNotesLink>"});
        rig.server.answers[link] = {status, QByteArray::fromStdString(notes)};
        rig.makeController();
        bool settled = false;
        QObject::connect(rig.controller.get(), &UpdateController::releaseNotesSettled, [&] { settled = true; });
        rig.controller->start();
        ASSERT_TRUE(spinUntil([&] { return settled; }));
        EXPECT_EQ(rig.record(), (WhatsNew{"1.6", "6", status == 200 ? notes : "", format}));
    }
}

TEST(Updater, StaysOffWithoutAFeedOrAWritablePrefixAndTheSettingsSaySo)
{
    Rig rig;
    const auto packageManager = [](Updater::Config& config) {
        config.installation = std::unexpected(
            Installation::Refusal{Installation::Refusal::Kind::packageManager, "/usr/lib is not writable"});
    };
    // clang-format off
    const std::pair<std::function<void(Updater::Config&)>, QString> offs[] = {
        {packageManager, "/usr/lib is not writable"},
        {[](Updater::Config& config) { config.feed = QUrl(); }, "no update feed is configured"},
        // A feed address with credentials is refused, and the password is never logged.
        {[](Updater::Config& config) { config.feed = QUrl("https://u:secret@e.org/a.xml"); },
         "the update feed https://e.org/a.xml is not an HTTPS address without credentials"},
    };
    // clang-format on
    for (const auto& [adjust, why] : offs) {
        rig.makeController("5", adjust);
        rig.controller->start();
        EXPECT_EQ(rig.controller->offReason(), why);
        UpdateSettingsRow row(*rig.controller);
        EXPECT_EQ(row.line()->text().contains("package manager"), why == offs[0].second);
        EXPECT_TRUE(row.button()->isHidden());
        rig.model.checkForUpdates();
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(rig.server.requests, 0);
    EXPECT_FALSE(rig.log.contains("secret"));

    rig.makeController();
    rig.startAndSettle(); // the feed is missing: a background check leaves the error out
    UpdateSettingsRow row(*rig.controller);
    EXPECT_FALSE(row.button()->isHidden());
    EXPECT_EQ(row.line()->text(), "Version 1.5");
    EXPECT_EQ(row.line()->textFormat(), Qt::PlainText);
    save(row, "settings-update-row");
    row.button()->click();
    EXPECT_EQ(row.line()->text(), "Checking for updates…");
    ASSERT_TRUE(spinUntil([&] { return rig.model.updateCheck() == Check::failed; }));
    EXPECT_EQ(row.line()->text(), "The update check failed");
}

TEST(Appcast, PicksTheGreatestNewerBuildFallsBackForMissingFieldsAndAllowsOnlySafeAddresses)
{
    const auto items = Appcast::parse(R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel>
<item><title>Nine</title><sparkle:version>9</sparkle:version><enclosure url="https://e.org/9.tar" length="9"/></item>
<item><title>Ten</title><sparkle:version>10</sparkle:version><sparkle:shortVersionString>1.10</sparkle:shortVersionString>
  <enclosure url="https://e.org/10.tar" length="1234" type="application/x-tar" sparkle:edSignature="c2ln"/></item>
<item><title>No build</title><enclosure url="https://e.org/x.tar" length="1"/></item>
<item><title>Enclosure build</title><enclosure url="https://e.org/8.tar" length="8" sparkle:version="8"/></item>
</channel></rss>)");
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ(items->at(2).version, "8");
    EXPECT_EQ(items->at(0).displayVersion, "9");
    const std::pair<const char*, const char*> picks[] = {{"1", "10"}, {"9", "10"}, {"10", ""}, {"11", ""}};
    for (const auto& [running, expected] : picks) {
        const auto chosen = Appcast::newest(*items, running);
        EXPECT_EQ(chosen ? chosen->version : QString(), expected) << running;
    }
    EXPECT_FALSE(Appcast::parse("<rss><channel><item>"));
    for (const char* url : {"https://e.org/a", "http://127.0.0.1:8000/a"}) {
        EXPECT_TRUE(Appcast::allowedURL(QUrl(url))) << url;
    }
    for (const char* url : {"http://e.org/a", "http://localhost/a", "file:///etc/passwd", "ftp://e.org/a",
                            "https://u:pw@e.org/a", "https://token@e.org/a"}) {
        EXPECT_FALSE(Appcast::allowedURL(QUrl(url))) << url;
    }
}

} // namespace
} // namespace vantorelle
