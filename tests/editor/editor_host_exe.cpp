// Passes the command line to the test host, whose definition must keep C linkage to match.
extern "C" int qmvEditorHostMain(int argc, char** argv);

int main(int argc, char** argv)
{
    return qmvEditorHostMain(argc, argv);
}
