// processing/settings.h
#pragma once
namespace norvelle::processing {
inline constexpr int DEFAULT_IMG_HEIGHT = 100;
enum class Placement { Floating, ExcelCell, WpsCell };
struct JobSettings {
    int img_height = DEFAULT_IMG_HEIGHT;
    int jobs = 0;  // workers; 0: the number of cores
    Placement placement = Placement::Floating;
};
}
