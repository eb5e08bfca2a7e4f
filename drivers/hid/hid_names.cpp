// The names the HID debug output prints: usage pages and usages, input
// event types and codes, unit systems and units, and the routines that
// print a usage, an event, a field or a whole device by them.
#include <quarn/hid.h>
#include <quarn/printk.h>

namespace {

struct named {
	u16 code;
	const char *name;
};

struct code_table {
	u8 type;
	u16 size;
	const named *names;
	unsigned long count;
};

struct usage_page {
	u16 page;
	const char *name;
	const named *usages;
	unsigned long count;
};

constexpr const char *event_type_names[32] = {
	"Sync", "Key", "Relative", "Absolute", "Misc", nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, "LED", "Sound", nullptr, "Repeat", "ForceFeedback", "Power", "ForceFeedbackStatus",
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
constexpr named sync_names[] = {
	{0, "Report"}, {1, "Config"},
};
constexpr named key_names[] = {
	{0, "Reserved"}, {1, "Esc"}, {2, "1"}, {3, "2"}, {4, "3"}, {5, "4"},
	{6, "5"}, {7, "6"}, {8, "7"}, {9, "8"}, {10, "9"}, {11, "0"},
	{12, "Minus"}, {13, "Equal"}, {14, "Backspace"}, {15, "Tab"}, {16, "Q"}, {17, "W"},
	{18, "E"}, {19, "R"}, {20, "T"}, {21, "Y"}, {22, "U"}, {23, "I"},
	{24, "O"}, {25, "P"}, {26, "LeftBrace"}, {27, "RightBrace"}, {28, "Enter"}, {29, "LeftControl"},
	{30, "A"}, {31, "S"}, {32, "D"}, {33, "F"}, {34, "G"}, {35, "H"},
	{36, "J"}, {37, "K"}, {38, "L"}, {39, "Semicolon"}, {40, "Apostrophe"}, {41, "Grave"},
	{42, "LeftShift"}, {43, "BackSlash"}, {44, "Z"}, {45, "X"}, {46, "C"}, {47, "V"},
	{48, "B"}, {49, "N"}, {50, "M"}, {51, "Comma"}, {52, "Dot"}, {53, "Slash"},
	{54, "RightShift"}, {55, "KPAsterisk"}, {56, "LeftAlt"}, {57, "Space"}, {58, "CapsLock"}, {59, "F1"},
	{60, "F2"}, {61, "F3"}, {62, "F4"}, {63, "F5"}, {64, "F6"}, {65, "F7"},
	{66, "F8"}, {67, "F9"}, {68, "F10"}, {69, "NumLock"}, {70, "ScrollLock"}, {71, "KP7"},
	{72, "KP8"}, {73, "KP9"}, {74, "KPMinus"}, {75, "KP4"}, {76, "KP5"}, {77, "KP6"},
	{78, "KPPlus"}, {79, "KP1"}, {80, "KP2"}, {81, "KP3"}, {82, "KP0"}, {83, "KPDot"},
	{85, "Zenkaku/Hankaku"}, {86, "102nd"}, {87, "F11"}, {88, "F12"}, {89, "RO"}, {90, "Katakana"},
	{91, "HIRAGANA"}, {92, "Henkan"}, {93, "Katakana/Hiragana"}, {94, "Muhenkan"}, {95, "KPJpComma"},
	{96, "KPEnter"},
	{97, "RightCtrl"}, {98, "KPSlash"}, {99, "SysRq"}, {100, "RightAlt"}, {101, "LineFeed"},
	{102, "Home"},
	{103, "Up"}, {104, "PageUp"}, {105, "Left"}, {106, "Right"}, {107, "End"}, {108, "Down"},
	{109, "PageDown"}, {110, "Insert"}, {111, "Delete"}, {112, "Macro"}, {113, "Mute"},
	{114, "VolumeDown"},
	{115, "VolumeUp"}, {116, "Power"}, {117, "KPEqual"}, {118, "KPPlusMinus"}, {119, "Pause"},
	{121, "KPComma"},
	{122, "Hangeul"}, {123, "Hanja"}, {124, "Yen"}, {125, "LeftMeta"}, {126, "RightMeta"},
	{127, "Compose"},
	{128, "Stop"}, {129, "Again"}, {130, "Props"}, {131, "Undo"}, {132, "Front"}, {133, "Copy"},
	{134, "Open"}, {135, "Paste"}, {136, "Find"}, {137, "Cut"}, {138, "Help"}, {139, "Menu"},
	{140, "Calc"}, {141, "Setup"}, {142, "Sleep"}, {143, "WakeUp"}, {144, "File"}, {145, "SendFile"},
	{146, "DeleteFile"}, {147, "X-fer"}, {148, "Prog1"}, {149, "Prog2"}, {150, "WWW"}, {151, "MSDOS"},
	{152, "Coffee"}, {153, "Direction"}, {154, "CycleWindows"}, {155, "Mail"}, {156, "Bookmarks"},
	{157, "Computer"},
	{158, "Back"}, {159, "Forward"}, {160, "CloseCD"}, {161, "EjectCD"}, {162, "EjectCloseCD"},
	{163, "NextSong"},
	{164, "PlayPause"}, {165, "PreviousSong"}, {166, "StopCD"}, {167, "Record"}, {168, "Rewind"},
	{169, "Phone"},
	{170, "ISOKey"}, {171, "Config"}, {172, "HomePage"}, {173, "Refresh"}, {174, "Exit"}, {175, "Move"},
	{176, "Edit"}, {177, "ScrollUp"}, {178, "ScrollDown"}, {179, "KPLeftParenthesis"},
	{180, "KPRightParenthesis"}, {181, "New"},
	{182, "Redo"}, {183, "F13"}, {184, "F14"}, {185, "F15"}, {186, "F16"}, {187, "F17"},
	{188, "F18"}, {189, "F19"}, {190, "F20"}, {191, "F21"}, {192, "F22"}, {193, "F23"},
	{194, "F24"}, {200, "PlayCD"}, {201, "PauseCD"}, {202, "Prog3"}, {203, "Prog4"}, {205, "Suspend"},
	{206, "Close"}, {207, "Play"}, {208, "FastForward"}, {209, "BassBoost"}, {210, "Print"}, {211, "HP"},
	{212, "Camera"}, {213, "Sound"}, {214, "Question"}, {215, "Email"}, {216, "Chat"}, {217, "Search"},
	{218, "Connect"}, {219, "Finance"}, {220, "Sport"}, {221, "Shop"}, {222, "AlternateErase"},
	{223, "Cancel"},
	{224, "BrightnessDown"}, {225, "BrightnessUp"}, {226, "Media"}, {227, "SwitchVideoMode"},
	{228, "KbdIlluminationToggle"}, {229, "KbdIlluminationDown"},
	{230, "KbdIlluminationUp"}, {231, "Send"}, {232, "Reply"}, {233, "ForwardMail"}, {234, "Save"},
	{235, "Documents"},
	{240, "Unknown"}, {256, "Btn0"}, {257, "Btn1"}, {258, "Btn2"}, {259, "Btn3"}, {260, "Btn4"},
	{261, "Btn5"}, {262, "Btn6"}, {263, "Btn7"}, {264, "Btn8"}, {265, "Btn9"}, {272, "LeftBtn"},
	{273, "RightBtn"}, {274, "MiddleBtn"}, {275, "SideBtn"}, {276, "ExtraBtn"}, {277, "ForwardBtn"},
	{278, "BackBtn"},
	{279, "TaskBtn"}, {288, "Trigger"}, {289, "ThumbBtn"}, {290, "ThumbBtn2"}, {291, "TopBtn"},
	{292, "TopBtn2"},
	{293, "PinkieBtn"}, {294, "BaseBtn"}, {295, "BaseBtn2"}, {296, "BaseBtn3"}, {297, "BaseBtn4"},
	{298, "BaseBtn5"},
	{299, "BaseBtn6"}, {303, "BtnDead"}, {304, "BtnA"}, {305, "BtnB"}, {306, "BtnC"}, {307, "BtnX"},
	{308, "BtnY"}, {309, "BtnZ"}, {310, "BtnTL"}, {311, "BtnTR"}, {312, "BtnTL2"}, {313, "BtnTR2"},
	{314, "BtnSelect"}, {315, "BtnStart"}, {316, "BtnMode"}, {317, "BtnThumbL"}, {318, "BtnThumbR"},
	{320, "ToolPen"},
	{321, "ToolRubber"}, {322, "ToolBrush"}, {323, "ToolPencil"}, {324, "ToolAirbrush"},
	{325, "ToolFinger"}, {326, "ToolMouse"},
	{327, "ToolLens"}, {330, "Touch"}, {331, "Stylus"}, {332, "Stylus2"}, {333, "ToolDoubleTap"},
	{334, "ToolTripleTap"},
	{336, "WheelBtn"}, {337, "Gear up"}, {352, "Ok"}, {353, "Select"}, {354, "Goto"}, {355, "Clear"},
	{356, "Power2"}, {357, "Option"}, {358, "Info"}, {359, "Time"}, {360, "Vendor"}, {361, "Archive"},
	{362, "Program"}, {363, "Channel"}, {364, "Favorites"}, {365, "EPG"}, {366, "PVR"}, {367, "MHP"},
	{368, "Language"}, {369, "Title"}, {370, "Subtitle"}, {371, "Angle"}, {372, "Zoom"}, {373, "Mode"},
	{374, "Keyboard"}, {375, "Screen"}, {376, "PC"}, {377, "TV"}, {378, "TV2"}, {379, "VCR"},
	{380, "VCR2"}, {381, "Sat"}, {382, "Sat2"}, {383, "CD"}, {384, "Tape"}, {385, "Radio"},
	{386, "Tuner"}, {387, "Player"}, {388, "Text"}, {389, "DVD"}, {390, "Aux"}, {391, "MP3"},
	{392, "Audio"}, {393, "Video"}, {394, "Directory"}, {395, "List"}, {396, "Memo"}, {397, "Calendar"},
	{398, "Red"}, {399, "Green"}, {400, "Yellow"}, {401, "Blue"}, {402, "ChannelUp"},
	{403, "ChannelDown"},
	{404, "First"}, {405, "Last"}, {406, "AB"}, {407, "Next"}, {408, "Restart"}, {409, "Slow"},
	{410, "Shuffle"}, {411, "Break"}, {412, "Previous"}, {413, "Digits"}, {414, "TEEN"}, {415, "TWEN"},
	{432, "SpellCheck"}, {433, "Logoff"}, {448, "DeleteEOL"}, {449, "DeleteEOS"}, {450, "InsertLine"},
	{451, "DeleteLine"},
	{464, "Fn"}, {465, "Fn+ESC"}, {466, "Fn+F1"}, {467, "Fn+F2"}, {468, "Fn+F3"}, {469, "Fn+F4"},
	{470, "Fn+F5"}, {471, "Fn+F6"}, {472, "Fn+F7"}, {473, "Fn+F8"}, {474, "Fn+F9"}, {475, "Fn+F10"},
	{476, "Fn+F11"}, {477, "Fn+F12"}, {478, "Fn+1"}, {479, "Fn+2"}, {480, "Fn+D"}, {481, "Fn+E"},
	{482, "Fn+F"}, {483, "Fn+S"}, {484, "Fn+B"},
};
constexpr named relative_names[] = {
	{0, "X"}, {1, "Y"}, {2, "Z"}, {3, "Rx"}, {4, "Ry"}, {5, "Rz"},
	{6, "HWheel"}, {7, "Dial"}, {8, "Wheel"}, {9, "Misc"},
};
constexpr named absolute_names[] = {
	{0, "X"}, {1, "Y"}, {2, "Z"}, {3, "Rx"}, {4, "Ry"}, {5, "Rz"},
	{6, "Throttle"}, {7, "Rudder"}, {8, "Wheel"}, {9, "Gas"}, {10, "Brake"}, {16, "Hat0X"},
	{17, "Hat0Y"}, {18, "Hat1X"}, {19, "Hat1Y"}, {20, "Hat2X"}, {21, "Hat2Y"}, {22, "Hat3X"},
	{23, "Hat 3Y"}, {24, "Pressure"}, {25, "Distance"}, {26, "XTilt"}, {27, "YTilt"}, {28, "Tool Width"},
	{32, "Volume"}, {40, "Misc"},
};
constexpr named misc_names[] = {
	{0, "Serial"}, {1, "Pulseled"}, {2, "Gesture"}, {3, "RawData"},
};
constexpr named led_names[] = {
	{0, "NumLock"}, {1, "CapsLock"}, {2, "ScrollLock"}, {3, "Compose"}, {4, "Kana"}, {5, "Sleep"},
	{6, "Suspend"}, {7, "Mute"}, {8, "Misc"},
};
constexpr named sound_names[] = {
	{0, "Click"}, {1, "Bell"}, {2, "Tone"},
};
constexpr named repeat_names[] = {
	{0, "Delay"}, {1, "Period"},
};
constexpr code_table event_code_tables[] = {
	{0, 2, sync_names, sizeof(sync_names) / sizeof(named)},
	{1, 512, key_names, sizeof(key_names) / sizeof(named)},
	{2, 16, relative_names, sizeof(relative_names) / sizeof(named)},
	{3, 64, absolute_names, sizeof(absolute_names) / sizeof(named)},
	{4, 8, misc_names, sizeof(misc_names) / sizeof(named)},
	{17, 16, led_names, sizeof(led_names) / sizeof(named)},
	{18, 8, sound_names, sizeof(sound_names) / sizeof(named)},
	{20, 2, repeat_names, sizeof(repeat_names) / sizeof(named)},
};
constexpr named page_0001_usages[] = {
	{0x01, "Pointer"}, {0x02, "Mouse"}, {0x04, "Joystick"}, {0x05, "GamePad"},
	{0x06, "Keyboard"}, {0x07, "Keypad"}, {0x08, "MultiAxis"}, {0x30, "X"},
	{0x31, "Y"}, {0x32, "Z"}, {0x33, "Rx"}, {0x34, "Ry"},
	{0x35, "Rz"}, {0x36, "Slider"}, {0x37, "Dial"}, {0x38, "Wheel"},
	{0x39, "HatSwitch"}, {0x3a, "CountedBuffer"}, {0x3b, "ByteCount"}, {0x3c, "MotionWakeup"},
	{0x3d, "Start"}, {0x3e, "Select"}, {0x40, "Vx"}, {0x41, "Vy"},
	{0x42, "Vz"}, {0x43, "Vbrx"}, {0x44, "Vbry"}, {0x45, "Vbrz"},
	{0x46, "Vno"}, {0x80, "SystemControl"}, {0x81, "SystemPowerDown"}, {0x82, "SystemSleep"},
	{0x83, "SystemWakeUp"}, {0x84, "SystemContextMenu"}, {0x85, "SystemMainMenu"},
	{0x86, "SystemAppMenu"},
	{0x87, "SystemMenuHelp"}, {0x88, "SystemMenuExit"}, {0x89, "SystemMenuSelect"},
	{0x8a, "SystemMenuRight"},
	{0x8b, "SystemMenuLeft"}, {0x8c, "SystemMenuUp"}, {0x8d, "SystemMenuDown"}, {0x90, "D-PadUp"},
	{0x91, "D-PadDown"}, {0x92, "D-PadRight"}, {0x93, "D-PadLeft"},
};
constexpr named page_0002_usages[] = {
	{0xb0, "Aileron"}, {0xb1, "AileronTrim"}, {0xb2, "Anti-Torque"}, {0xb3, "Autopilot"},
	{0xb4, "Chaff"}, {0xb5, "Collective"}, {0xb6, "DiveBrake"}, {0xb7, "ElectronicCountermeasures"},
	{0xb8, "Elevator"}, {0xb9, "ElevatorTrim"}, {0xba, "Rudder"}, {0xbb, "Throttle"},
	{0xbc, "FlightCommunications"}, {0xbd, "FlareRelease"}, {0xbe, "LandingGear"}, {0xbf, "ToeBrake"},
};
constexpr named page_0008_usages[] = {
	{0x01, "NumLock"}, {0x02, "CapsLock"}, {0x03, "ScrollLock"}, {0x04, "Compose"},
	{0x05, "Kana"}, {0x4b, "GenericIndicator"},
};
constexpr named page_000c_usages[] = {
	{0x238, "HorizontalWheel"},
};
constexpr named page_000d_usages[] = {
	{0x01, "Digitizer"}, {0x02, "Pen"}, {0x03, "LightPen"}, {0x04, "TouchScreen"},
	{0x05, "TouchPad"}, {0x20, "Stylus"}, {0x21, "Puck"}, {0x22, "Finger"},
	{0x30, "TipPressure"}, {0x31, "BarrelPressure"}, {0x32, "InRange"}, {0x33, "Touch"},
	{0x34, "UnTouch"}, {0x35, "Tap"}, {0x39, "TabletFunctionKey"}, {0x3a, "ProgramChangeKey"},
	{0x3c, "Invert"}, {0x42, "TipSwitch"}, {0x43, "SecondaryTipSwitch"}, {0x44, "BarrelSwitch"},
	{0x45, "Eraser"}, {0x46, "TabletPick"},
};
constexpr named page_000f_usages[] = {
	{0x01, "Physical_Interface_Device"}, {0x20, "Normal"}, {0x21, "Set_Effect_Report"},
	{0x22, "Effect_Block_Index"},
	{0x23, "Parameter_Block_Offset"}, {0x24, "ROM_Flag"}, {0x25, "Effect_Type"},
	{0x26, "ET_Constant_Force"},
	{0x27, "ET_Ramp"}, {0x28, "ET_Custom_Force_Data"}, {0x30, "ET_Square"}, {0x31, "ET_Sine"},
	{0x32, "ET_Triangle"}, {0x33, "ET_Sawtooth_Up"}, {0x34, "ET_Sawtooth_Down"}, {0x40, "ET_Spring"},
	{0x41, "ET_Damper"}, {0x42, "ET_Inertia"}, {0x43, "ET_Friction"}, {0x50, "Duration"},
	{0x51, "Sample_Period"}, {0x52, "Gain"}, {0x53, "Trigger_Button"}, {0x54, "Trigger_Repeat_Interval"},
	{0x55, "Axes_Enable"}, {0x56, "Direction_Enable"}, {0x57, "Direction"},
	{0x58, "Type_Specific_Block_Offset"},
	{0x59, "Block_Type"}, {0x5a, "Set_Envelope_Report"}, {0x5b, "Attack_Level"}, {0x5c, "Attack_Time"},
	{0x5d, "Fade_Level"}, {0x5e, "Fade_Time"}, {0x5f, "Set_Condition_Report"}, {0x60, "CP_Offset"},
	{0x61, "Positive_Coefficient"}, {0x62, "Negative_Coefficient"}, {0x63, "Positive_Saturation"},
	{0x64, "Negative_Saturation"},
	{0x65, "Dead_Band"}, {0x66, "Download_Force_Sample"}, {0x67, "Isoch_Custom_Force_Enable"},
	{0x68, "Custom_Force_Data_Report"},
	{0x69, "Custom_Force_Data"}, {0x6a, "Custom_Force_Vendor_Defined_Data"},
	{0x6b, "Set_Custom_Force_Report"}, {0x6c, "Custom_Force_Data_Offset"},
	{0x6d, "Sample_Count"}, {0x6e, "Set_Periodic_Report"}, {0x6f, "Offset"}, {0x70, "Magnitude"},
	{0x71, "Phase"}, {0x72, "Period"}, {0x73, "Set_Constant_Force_Report"},
	{0x74, "Set_Ramp_Force_Report"},
	{0x75, "Ramp_Start"}, {0x76, "Ramp_End"}, {0x77, "Effect_Operation_Report"},
	{0x78, "Effect_Operation"},
	{0x79, "Op_Effect_Start"}, {0x7a, "Op_Effect_Start_Solo"}, {0x7b, "Op_Effect_Stop"},
	{0x7c, "Loop_Count"},
	{0x7d, "Device_Gain_Report"}, {0x7e, "Device_Gain"}, {0x7f, "PID_Pool_Report"},
	{0x80, "RAM_Pool_Size"},
	{0x81, "ROM_Pool_Size"}, {0x82, "ROM_Effect_Block_Count"}, {0x83, "Simultaneous_Effects_Max"},
	{0x84, "Pool_Alignment"},
	{0x85, "PID_Pool_Move_Report"}, {0x86, "Move_Source"}, {0x87, "Move_Destination"},
	{0x88, "Move_Length"},
	{0x89, "PID_Block_Load_Report"}, {0x8b, "Block_Load_Status"}, {0x8c, "Block_Load_Success"},
	{0x8d, "Block_Load_Full"},
	{0x8e, "Block_Load_Error"}, {0x8f, "Block_Handle"}, {0x90, "PID_Block_Free_Report"},
	{0x91, "Type_Specific_Block_Handle"},
	{0x92, "PID_State_Report"}, {0x94, "Effect_Playing"}, {0x95, "PID_Device_Control_Report"},
	{0x96, "PID_Device_Control"},
	{0x97, "DC_Enable_Actuators"}, {0x98, "DC_Disable_Actuators"}, {0x99, "DC_Stop_All_Effects"},
	{0x9a, "DC_Device_Reset"},
	{0x9b, "DC_Device_Pause"}, {0x9c, "DC_Device_Continue"}, {0x9f, "Device_Paused"},
	{0xa0, "Actuators_Enabled"},
	{0xa4, "Safety_Switch"}, {0xa5, "Actuator_Override_Switch"}, {0xa6, "Actuator_Power"},
	{0xa7, "Start_Delay"},
	{0xa8, "Parameter_Block_Size"}, {0xa9, "Device_Managed_Pool"}, {0xaa, "Shared_Parameter_Blocks"},
	{0xab, "Create_New_Effect_Report"},
	{0xac, "RAM_Pool_Available"},
};
constexpr named page_0084_usages[] = {
	{0x02, "PresentStatus"}, {0x03, "ChangeStatus"}, {0x04, "UPS"}, {0x05, "PowerSupply"},
	{0x10, "BatterySystem"}, {0x11, "BatterySystemID"}, {0x12, "Battery"}, {0x13, "BatteryID"},
	{0x14, "Charger"}, {0x15, "ChargerID"}, {0x16, "PowerConverter"}, {0x17, "PowerConverterID"},
	{0x18, "OutletSystem"}, {0x19, "OutletSystemID"}, {0x1a, "Input"}, {0x1b, "InputID"},
	{0x1c, "Output"}, {0x1d, "OutputID"}, {0x1e, "Flow"}, {0x1f, "FlowID"},
	{0x20, "Outlet"}, {0x21, "OutletID"}, {0x22, "Gang"}, {0x24, "PowerSummary"},
	{0x25, "PowerSummaryID"}, {0x30, "Voltage"}, {0x31, "Current"}, {0x32, "Frequency"},
	{0x33, "ApparentPower"}, {0x35, "PercentLoad"}, {0x40, "ConfigVoltage"}, {0x41, "ConfigCurrent"},
	{0x43, "ConfigApparentPower"}, {0x53, "LowVoltageTransfer"}, {0x54, "HighVoltageTransfer"},
	{0x56, "DelayBeforeStartup"},
	{0x57, "DelayBeforeShutdown"}, {0x58, "Test"}, {0x5a, "AudibleAlarmControl"}, {0x60, "Present"},
	{0x61, "Good"}, {0x62, "InternalFailure"}, {0x65, "Overload"}, {0x66, "OverCharged"},
	{0x67, "OverTemperature"}, {0x68, "ShutdownRequested"}, {0x69, "ShutdownImminent"},
	{0x6b, "SwitchOn/Off"},
	{0x6c, "Switchable"}, {0x6d, "Used"}, {0x6e, "Boost"}, {0x73, "CommunicationLost"},
	{0xfd, "iManufacturer"}, {0xfe, "iProduct"}, {0xff, "iSerialNumber"},
};
constexpr named page_0085_usages[] = {
	{0x01, "SMBBatteryMode"}, {0x02, "SMBBatteryStatus"}, {0x03, "SMBAlarmWarning"},
	{0x04, "SMBChargerMode"},
	{0x05, "SMBChargerStatus"}, {0x06, "SMBChargerSpecInfo"}, {0x07, "SMBSelectorState"},
	{0x08, "SMBSelectorPresets"},
	{0x09, "SMBSelectorInfo"}, {0x29, "RemainingCapacityLimit"}, {0x2c, "CapacityMode"},
	{0x42, "BelowRemainingCapacityLimit"},
	{0x44, "Charging"}, {0x45, "Discharging"}, {0x4b, "NeedReplacement"}, {0x66, "RemainingCapacity"},
	{0x68, "RunTimeToEmpty"}, {0x6a, "AverageTimeToFull"}, {0x83, "DesignCapacity"},
	{0x85, "ManufacturerDate"},
	{0x89, "iDeviceChemistry"}, {0x8b, "Rechargable"}, {0x8f, "iOEMInformation"},
	{0x8d, "CapacityGranularity1"},
	{0xd0, "ACPresent"},
};
constexpr usage_page usage_pages[] = {
	{0x0000, "Undefined", nullptr, 0},
	{0x0001, "GenericDesktop", page_0001_usages, sizeof(page_0001_usages) / sizeof(named)},
	{0x0002, "Simulation", page_0002_usages, sizeof(page_0002_usages) / sizeof(named)},
	{0x0007, "Keyboard", nullptr, 0},
	{0x0008, "LED", page_0008_usages, sizeof(page_0008_usages) / sizeof(named)},
	{0x0009, "Button", nullptr, 0},
	{0x000a, "Ordinal", nullptr, 0},
	{0x000c, "Consumer", page_000c_usages, sizeof(page_000c_usages) / sizeof(named)},
	{0x000d, "Digitizers", page_000d_usages, sizeof(page_000d_usages) / sizeof(named)},
	{0x000f, "PhysicalInterfaceDevice", page_000f_usages, sizeof(page_000f_usages) / sizeof(named)},
	{0x0084, "Power Device", page_0084_usages, sizeof(page_0084_usages) / sizeof(named)},
	{0x0085, "Battery System", page_0085_usages, sizeof(page_0085_usages) / sizeof(named)},
	{0xffff, "Vendor-specific-FF", nullptr, 0},
};

constexpr const char *unit_systems[5] = {"None", "SI Linear", "SI Rotation", "English Linear", "English Rotation"};
constexpr const char *unit_names[5][8] = {
	{"", "None", "None", "None", "None", "None", "None", "None"},
	{"", "Centimeter", "Gram", "Seconds", "Kelvin", "Ampere", "Candela", "None"},
	{"", "Radians", "Gram", "Seconds", "Kelvin", "Ampere", "Candela", "None"},
	{"", "Inch", "Slug", "Seconds", "Fahrenheit", "Ampere", "Candela", "None"},
	{"", "Degrees", "Slug", "Seconds", "Fahrenheit", "Ampere", "Candela", "None"},
};
constexpr const char *report_type_names[HID_REPORT_TYPES] = {"INPUT", "OUTPUT", "FEATURE"};

const char *find_name(const named *list, unsigned long count, u32 code)
{
	for (unsigned long i = 0; i < count; i++)
		if (list[i].code == code)
			return list[i].name;
	return nullptr;
}

// An indented line: the level, then width blanks.
void indent(int width) { printk(KERN_DEBUG "%*s", width, ""); }

void dump_unit(struct hid_field *field, int n)
{
	u32 system = field->unit & 0xf;
	indent(n);
	if (system > 4) {
		printk("Unit(Invalid)\n");
		return;
	}
	printk("Unit(%s : ", unit_systems[system]);
	bool first = true;
	for (u32 k = 1; k < 8; k++) {
		u32 nibble = (field->unit >> (4 * k)) & 0xf;
		if (!nibble)
			continue;
		int e = nibble > 7 ? static_cast<int>(nibble) - 16 : static_cast<int>(nibble);
		printk("%s%s", first ? "" : "*", unit_names[system][k]);
		if (e != 1)
			printk("^%d", e);
		first = false;
	}
	printk(")\n");
}

void dump_flags(u32 flags, int n)
{
	static constexpr struct {
		u32 bit;
		const char *name;
	} extra[] = {{HID_MAIN_WRAP, "Wrap "},		 {HID_MAIN_NONLINEAR, "NonLinear "},
		     {HID_MAIN_NO_PREFERRED, "NoPreferredState "}, {HID_MAIN_NULL_STATE, "NullState "},
		     {HID_MAIN_VOLATILE, "Volatile "},	 {HID_MAIN_BUFFERED_BYTES, "BufferedByte "}};
	indent(n);
	printk("Flags( ");
	if (flags & HID_MAIN_CONSTANT)
		printk("Constant ");
	printk("%s", (flags & HID_MAIN_VARIABLE) ? "Variable " : "Array ");
	printk("%s", (flags & HID_MAIN_RELATIVE) ? "Relative " : "Absolute ");
	for (const auto &e : extra)
		if (flags & e.bit)
			printk("%s", e.name);
	printk(")\n");
}

void dump_usage_line(const char *what, u32 usage, int n)
{
	indent(n);
	printk("%s(", what);
	hid_resolv_usage(usage);
	printk(")\n");
}

} // namespace

extern "C" void hid_resolv_usage(u32 usage)
{
	if (!hid_debug)
		return;
	u32 page = usage >> 16, id = usage & 0xffff;
	const usage_page *p = nullptr;
	for (const usage_page &up : usage_pages)
		if (up.page == page)
			p = &up;
	if (p)
		printk("%s", p->name);
	else
		printk("%04x", page);
	printk(".");
	const char *name = p && id ? find_name(p->usages, p->count, id) : nullptr;
	if (name)
		printk("%s", name);
	else
		printk("%04x", id);
}

extern "C" void hid_resolv_event(u8 type, u16 code)
{
	if (!hid_debug)
		return;
	const char *tname = type < 32 ? event_type_names[type] : nullptr;
	const char *cname = nullptr;
	for (const code_table &t : event_code_tables)
		if (t.type == type && code < t.size)
			cname = find_name(t.names, t.count, code);
	printk("%s.%s", tname ? tname : "?", cname ? cname : "?");
}

extern "C" void hid_dump_input(struct hid_usage_entry *usage, s32 value)
{
	if (hid_debug < 2)
		return;
	printk(KERN_DEBUG "hid-debug: input ");
	hid_resolv_usage(usage->usage);
	printk(" = %d\n", value);
}

extern "C" void hid_dump_field(struct hid_field *field, int n)
{
	if (!hid_debug)
		return;
	if (field->physical)
		dump_usage_line("Physical", field->physical, n);
	if (field->logical)
		dump_usage_line("Logical", field->logical, n);
	indent(n);
	printk("Usage(%d)\n", field->usage_count);
	for (u32 j = 0; j < field->usage_count; j++) {
		indent(n + 2);
		hid_resolv_usage(field->usages[j].usage);
		printk("\n");
	}
	if (field->logical_minimum != field->logical_maximum) {
		indent(n);
		printk("Logical Minimum(%d)\n", field->logical_minimum);
		indent(n);
		printk("Logical Maximum(%d)\n", field->logical_maximum);
	}
	if (field->physical_minimum != field->physical_maximum) {
		indent(n);
		printk("Physical Minimum(%d)\n", field->physical_minimum);
		indent(n);
		printk("Physical Maximum(%d)\n", field->physical_maximum);
	}
	if (field->unit_exponent) {
		indent(n);
		printk("Unit Exponent(%d)\n", field->unit_exponent);
	}
	if (field->unit)
		dump_unit(field, n);
	indent(n);
	printk("Report Size(%u)\n", field->value_bits);
	indent(n);
	printk("Report Count(%u)\n", field->value_count);
	indent(n);
	printk("Report Offset(%u)\n", field->bit_offset);
	dump_flags(field->flags, n);
}

extern "C" void hid_dump_device(struct hid_device *hid)
{
	if (!hid_debug)
		return;
	for (unsigned int type = 0; type < HID_REPORT_TYPES; type++) {
		struct hid_report *report;
		list_for_each_entry(report, &hid->report_tables[type].report_list, link) {
			indent(2);
			printk("%s", report_type_names[type]);
			if (report->id)
				printk("(%d)", report->id);
			printk("[%s]\n", report_type_names[report->type]);
			for (u32 i = 0; i < report->field_count; i++) {
				indent(4);
				printk("Field(%d)\n", i);
				hid_dump_field(report->fields[i], 6);
			}
		}
	}
}
