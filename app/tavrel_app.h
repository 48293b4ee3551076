// The application object: time base, statistics and reserved texts, the
// document, and the order of start-up and shutdown.
#pragma once

#include <QApplication>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>

#include "app_state.h"
#include "document_commands.h"
#include "tavrel_doc.h"

class CMainFrame;

constexpr int kMaxRecentFiles = 4;

class CTavrelApp : public QApplication, public DocumentCommands {
    Q_OBJECT
public:
    // Takes the time base at once; statistics start at zero.
    CTavrelApp(int& argc, char** argv);
    ~CTavrelApp() override;

    static CTavrelApp* Instance();

    // Document, main frame, view, toolbar and status bar, shown, captioned.
    // configPath empty: the user's settings (DefaultConfigPlace). file: the
    // command line's configuration file to read as Open, or empty.
    // False when the program can't run; the reason was shown.
    bool InitInstance(const std::string& configPath = {}, const QString& file = {});
    // Main window and view first, then the document saves tavrel.cfg.
    void ExitInstance();
    // InitInstance, the event loop, ExitInstance; the process exit code,
    // 1 when the settings could not be saved.
    int Run();
    // SIGINT or SIGTERM: open message boxes and dialogs are dismissed, the
    // main window closes, and nothing after waits for the user (a failed
    // save goes to standard error).
    void StopBySignal();
    bool SaveFailed() const { return m_saveFailed; }

    // The document commands the main frame sends (Save is the document's,
    // kept here because the document has no Qt side).
    void OnAppAbout() override;
    void OnFileNew() override;
    void OnFileOpen() override;
    void OnFileSave() override;

    // The document's title; the caption takes the composed form from it.
    void SetDocumentTitle(const QString& title);
    QString DocumentTitle() const { return m_title; }
    QStringList RecentFiles() const;

    // The main frame, owned: made by InitInstance, deleted by ExitInstance.
    CMainFrame* m_pMainFrame = nullptr;
    AppState m_state;
    std::unique_ptr<CTavrelDoc> m_doc;

private:
    void AddRecentFile(const QString& path);

    QString m_title = QStringLiteral("Untitled");
    QString m_path;  // the file last opened or saved; empty while untitled
    bool m_stopBySignal = false;
    bool m_saveFailed = false;
};
