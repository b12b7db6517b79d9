// What discovery takes of the system once, before it tries the names.
#pragma once

// On Linux: numbers the serial devices present, records for each COM name its device (the one a
// job on that name will open, and no other), and looks once at which of them other programs
// hold. Windows names its ports itself: there is nothing to take.
void SurveyPorts();

// Discovery has ended: every later open (a job's) looks afresh at who holds its device.
void EndPortSurvey();

// Linux: starts the survey on a thread of its own, so that it runs while the window system starts
// up; SurveyPorts then waits for it instead of taking one of its own.
void BeginPortSurvey();
