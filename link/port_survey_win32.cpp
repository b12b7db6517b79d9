// Windows names and holds its ports itself: the survey has nothing to take there.
#include "link/port_survey.h"

void SurveyPorts() {}

void EndPortSurvey() {}
