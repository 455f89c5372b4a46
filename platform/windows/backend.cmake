# What only Windows has (cross-built with mingw-w64, cmake/mingw-w64.cmake),
# included by platform/CMakeLists.txt for EXM_PLATFORM=windows: the
# wave-output device (WinMM), the process's memory counters (psapi), the
# system's General MIDI bank (gm.dls) and its speech synthesizer (the Speech
# API through COM). None of the optional libraries is there: audio files are
# WAV only, loudness is plain sample statistics, no file watching, and no
# resampling (SoundFont waves stay silent unless a bundle carries them
# converted; a DLS bank, such as the system's gm.dls, needs none).
target_sources(exm_platform PRIVATE ${backend_folder}/wave_out.cpp)
target_link_libraries(exm_platform PRIVATE winmm)
target_link_libraries(exm_files PRIVATE psapi)
target_sources(exm_sound PRIVATE ${backend_folder}/system_bank.cpp)
target_link_libraries(exm_sound PRIVATE sapi ole32 oleaut32 uuid)
