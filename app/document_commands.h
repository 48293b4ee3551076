// The document's commands as the main frame sends them: New, Open, Save and
// About. The application carries them out; the frame knows only this.
#pragma once

class DocumentCommands {
public:
    virtual ~DocumentCommands() = default;

    virtual void OnAppAbout() = 0;
    // A new title; the settings stay.
    virtual void OnFileNew() = 0;
    // Asks for a file and reads it into the document; a failure is shown.
    virtual void OnFileOpen() = 0;
    // To the file last opened or saved, else one asked for; a failure is shown.
    virtual void OnFileSave() = 0;
};
