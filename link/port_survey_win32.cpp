#include "link/port_survey.h"

void SurveyPorts() {}

void EndPortSurvey() {}
